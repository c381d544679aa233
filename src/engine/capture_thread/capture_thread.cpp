/*
 * Runs low-latency and exclusive microphone capture on a thread of its own. The starter spawns the
 * thread and blocks until it reports whether the device opened; the thread opens and starts the
 * client, replies, then loops over device events until the stop flag is set or a fault is fatal.
 * Each packet is copied out, released, and passed through process_capture_block with a reader for
 * the device's byte layout. Failed calls go through StreamRestart and DeviceFaults, which decide
 * between going on, restarting and giving up.
 */
#include "engine/capture_thread/capture_thread.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "engine/cable_excl/device_faults.hpp"
#include "engine/cable_excl/stream_restart.hpp"
#include "engine/capture/sample_formats.hpp"

namespace ombrix {

namespace {

using audio::AudioClient;
using audio::EndpointFlow;
using audio::EndpointFormat;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The single message the thread sends back once opening has succeeded or failed.
struct OpenResult {
    bool ok = false;
    std::string text;  // the status text, or the error
};

// A client that is already started, with the format its packets arrive in and the sample layout
// derived from that format.
struct Opened {
    std::unique_ptr<AudioClient> client;
    EndpointFormat format;
    DeviceSampleType type = DeviceSampleType::F32;
    std::string status_text;
};

// A plain integer or float format read as its extensible equivalent.
Result<EndpointFormat> extensible_form(const EndpointFormat& f) {
    if (f.tag == audio::kFormatTagExtensible) return f;
    if (f.tag != audio::kFormatTagPcm && f.tag != audio::kFormatTagFloat)
        return fail("Could not find a compatible format");
    // The added fields follow from the plain ones: 16-bit stereo PCM gets 16 valid bits, channel
    // mask 3 and the PCM subformat.
    EndpointFormat e = f;
    e.tag = audio::kFormatTagExtensible;
    e.extra_size = 22;
    e.valid_bits = f.bits_per_sample;
    e.channel_mask = f.channels < 19 ? static_cast<std::uint32_t>((1ull << f.channels) - 1) : 0u;
    e.subformat = f.tag == audio::kFormatTagFloat ? audio::kSubtypeIeeeFloat : audio::kSubtypePcm;
    return e;
}

// Finds the endpoint, negotiates a format for the mode, initializes and starts the stream. The
// client stays in a local owner until the end, so an early return drops it.
Result<Opened> open_mic(audio::EndpointHost& host, const std::string& name, InputMode mode) {
    auto found = find_endpoint(host, EndpointFlow::Capture, name);
    if (!found) return fail("{}", found.error().text);
    // The outer result tells whether the listing worked, the inner optional whether a name
    // matched; the two get different messages.
    if (!*found) return fail("can't find the mic \"{}\" in the sound server's device list", name);
    const audio::EndpointEntry entry = **found;

    auto activated = host.activate(EndpointFlow::Capture, entry);
    if (!activated) return fail("{}", activated.error().text);
    std::unique_ptr<AudioClient> c = std::move(*activated);
    auto raw_mix = c->mix_format();
    if (!raw_mix) return fail("{}", raw_mix.error().text);
    auto mix = extensible_form(*raw_mix);
    if (!mix) return std::unexpected(mix.error());

    Opened o;
    if (mode == InputMode::LowLatency) {
        // Nothing on the way to the rings resamples, and the monitor chain is built for 48000 Hz,
        // so another rate is refused here.
        if (mix->sample_rate != 48000)
            return fail("\"{}\" runs at {} Hz. Set it to 48000 Hz in the sound server's settings.", name,
                        mix->sample_rate);
        auto periods = c->shared_engine_period(*mix);
        if (!periods) return fail("{}", periods.error().text);
        if (auto init = c->initialize_shared(periods->minimum_frames, *mix); !init)
            return fail("low-latency mode not available on this device: {}", init.error().text);
        // At 48 frames per millisecond, a period of 128 frames is shown as 2.67 ms.
        o.status_text = fmt::format("low-latency shared, {} frames ({:.2f} ms; server default {:.2f} ms)",
                                    periods->minimum_frames, static_cast<double>(periods->minimum_frames) / 48.0,
                                    static_cast<double>(periods->default_frames) / 48.0);
        o.format = *mix;
    } else if (mode == InputMode::Exclusive) {
        std::optional<EndpointFormat> chosen;
        for (const EndpointFormat& cand : exclusive_candidates(mix->channels)) {
            // A failed query ends the open, while an empty answer just moves on to the next
            // candidate. The format kept is the one the query returned, not the candidate itself.
            auto r = c->exclusive_format_supported(cand);
            if (!r) return fail("{}", r.error().text);
            if (*r) {
                chosen = **r;
                break;
            }
        }
        if (!chosen)
            return fail("\"{}\" does not accept 48 kHz in exclusive mode. Try Low-latency mode.", name);
        auto periods = c->device_period();
        if (!periods) return fail("{}", periods.error().text);
        auto period = aligned_period(*c, periods->minimum_period, *chosen);
        if (!period) return fail("{}", period.error().text);
        std::int64_t used = *period;
        // When the open fails, the client may still report the buffer size it would take. That
        // size becomes the period of one second attempt: 160 frames give 33333 units. A size of 0
        // offers nothing to retry with, so the first error is reported.
        if (auto init = c->initialize_exclusive(used, *chosen); !init) {
            const std::uint32_t n = c->buffer_size().value_or(0);
            if (n == 0) return fail("{}", exclusive_open_error_text(name, init.error()));
            used = frames_to_period(n);
            // The failed client is let go before a fresh one is activated for the second attempt.
            c.reset();
            auto again = host.activate(EndpointFlow::Capture, entry);
            if (!again) return fail("{}", again.error().text);
            c = std::move(*again);
            if (auto second = c->initialize_exclusive(used, *chosen); !second)
                return fail("{}", exclusive_open_error_text(name, second.error()));
        }
        // Shows valid bits rather than container width, and divides 100-ns units by 10000 to get
        // milliseconds, so 33333 reads as 3.33 ms.
        o.status_text = fmt::format("exclusive, {}-bit, period {:.2f} ms", chosen->valid_bits,
                                    static_cast<double>(used) / 10000.0);
        o.format = *chosen;
    } else {
        return fail("this mode uses the normal audio path");
    }

    // Settled before the start, so a layout the readers can't decode fails while the stream is
    // still stopped.
    auto type = capture_sample_format(o.format);
    if (!type) return std::unexpected(type.error());
    o.type = *type;
    // The event has to be enabled before the start, because the loop waits on it for each turn.
    if (auto ev = c->enable_event(); !ev) return fail("{}", ev.error().text);
    if (auto st = c->start(); !st) return fail("{}", st.error().text);
    o.client = std::move(c);
    return o;
}

// Turns frame and channel into a byte offset. For packed 24-bit stereo, bps is 3 and bpf is 6, so
// frame 10, channel 1 starts at byte 63.
template <class Conv>
void deliver(CaptureState& st, const unsigned char* buf, std::uint32_t frames, std::size_t channels, std::size_t bps,
             Conv conv) {
    const std::size_t bpf = channels * bps;
    process_capture_block(st, frames, channels,
                          [&](std::uint64_t f, std::uint64_t c) { return conv(buf + f * bpf + c * bps); });
}

// The layout is chosen once per packet, and each case compiles its own loop with the conversion
// built in, so no sample pays for the switch.
void deliver_packet(CaptureState& st, DeviceSampleType type, const unsigned char* buf, std::uint32_t frames,
                    std::size_t channels) {
    const std::size_t bps = device_sample_bytes(type);
    switch (type) {
    case DeviceSampleType::F32: deliver(st, buf, frames, channels, bps, sample_from_f32_le); break;
    case DeviceSampleType::I32: deliver(st, buf, frames, channels, bps, sample_from_i32_le); break;
    case DeviceSampleType::I24Packed: deliver(st, buf, frames, channels, bps, sample_from_i24_packed_le); break;
    case DeviceSampleType::I16: deliver(st, buf, frames, channels, bps, sample_from_i16_le); break;
    }
}

// The outer loop takes one device event per turn, the inner one takes packets out. The stop flag
// is read between turns, so a stop takes effect after the current wait and its packets.
void capture_loop(AudioClient& client, const Opened& o, InputMode mode, CaptureState& st, const StopFlag& stop) {
    const std::size_t channels = o.format.channels == 0 ? 1 : o.format.channels;
    const std::size_t bpf = channels * device_sample_bytes(o.type);
    const auto endpoint_frames = client.buffer_size();
    // Room for four device buffers: 480 frames give 1920, which is 15360 bytes for 32-bit stereo.
    // If the size is unreadable or 0, 16384 frames are used. Allocating here keeps the packet copy
    // free of allocation.
    const std::uint32_t capacity = endpoint_frames && *endpoint_frames > 0 ? 4 * *endpoint_frames : 16384;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(capacity) * bpf, 0);

    DeviceFaults faults("capture", "");
    // Zero frames, as the period of silence on a restart is for render streams.
    StreamRestart restart(client, EndpointFlow::Capture, 0, bpf);
    auto give_up = [&](const audio::EndpointError& err) {
        // An error already in the status is kept, so the earlier cause stays visible.
        if (!st.status->has_error()) st.status->set_error(fmt::format("Microphone disconnected ({})", err.text));
    };
    while (!stop->load(std::memory_order_acquire)) {
        audio::EndpointError turn_err;
        const StreamRestart::Turn turn = restart.next_turn(faults, turn_err);
        if (turn == StreamRestart::Turn::Fatal) {
            give_up(turn_err);
            return;
        }
        // An idle turn goes back to the stop check without touching the packets.
        if (turn != StreamRestart::Turn::Ready) continue;
        for (;;) {
            std::optional<audio::EndpointError> err;
            std::uint32_t frames = 0;
            if (auto pkt = client.get_packet(); !pkt) {
                err = pkt.error();
            } else if (pkt->frames == 0) {
                // An empty packet is released too, and a failure there counts like one from a real
                // packet.
                if (auto rel = client.release_packet(0); !rel) err = rel.error();
            } else if (pkt->frames > capacity) {
                (void)client.release_packet(pkt->frames);
                // A packet larger than the copy buffer is handed back undelivered and treated as a
                // failed call; the release result is ignored because this error is already being
                // reported.
                err = audio::EndpointError{audio::EndpointFault::Failed,
                                           fmt::format("Wrong length of data, got {}, expected at least {}", capacity,
                                                       pkt->frames)};
            } else {
                frames = pkt->frames;
                const std::size_t n = static_cast<std::size_t>(frames) * bpf;
                // Silence is written out as zeros and still delivered, so the rings and the frame
                // count of the device clock keep advancing.
                if ((pkt->flags & audio::kPacketSilent) != 0 || pkt->data == nullptr)
                    std::memset(buffer.data(), 0, n);
                else
                    std::memcpy(buffer.data(), pkt->data, n);
                // Released only after the copy, since the device may reuse its memory from here
                // on. If the release fails, the copied frames are not delivered.
                if (auto rel = client.release_packet(frames); !rel) err = rel.error();
            }

            if (err) {
                // on_error may replace err with the error of a failed restart, so give_up reports
                // the one that ended the thread.
                if (restart.on_error(faults, *err) == FaultAction::Fatal) {
                    give_up(*err);
                    return;
                }
                // Leaves the packets for this turn; a restart still pending is tried again after
                // the next wait.
                break;
            }
            // Reached for empty packets as well, so a clean but empty read also ends a run of
            // failures.
            faults.on_success();
            if (frames == 0) break;
            deliver_packet(st, o.type, buffer.data(), frames, channels);
            // Exclusive mode takes one packet per event, while shared mode goes on until an empty
            // packet shows that the queue is drained.
            if (mode == InputMode::Exclusive) break;
        }
    }
}

void capture_thread_main(Sender<OpenResult> reply, std::string name, std::shared_ptr<audio::EndpointHost> host,
                         InputMode mode, CaptureState st, StopFlag stop) {
    // Opening happens on this thread, so the same thread opens, reads and stops the client.
    auto opened = open_mic(*host, name, mode);
    if (!opened) {
        (void)reply.send(OpenResult{false, opened.error().describe()});
        return;
    }
    (void)reply.send(OpenResult{true, opened->status_text});
    // The sender is dropped at once, as nothing more is sent during the long capture loop.
    reply.reset();
    capture_loop(*opened->client, *opened, mode, st, stop);
    (void)opened->client->stop();
}

}  // namespace

Result<DeviceSampleType> capture_sample_format(const EndpointFormat& f) { return device_sample_format(f, "capture"); }

std::string exclusive_open_error_text(std::string_view device, const audio::EndpointError& e) {
    return fmt::format("couldn't open \"{}\" in exclusive mode ({}). Close other apps using the mic, or allow "
                       "exclusive control in Sound settings > the mic > Properties > Advanced, or use Low-latency "
                       "mode.",
                       device, e.text);
}

// Blocks the caller until the device is open or has failed to open. Afterwards the thread is ended
// through the shared stop flag.
Result<CaptureThreadHandle> start_wasapi_capture(std::shared_ptr<audio::EndpointHost> host, std::string_view device,
                                                 InputMode mode, CaptureState state, StopFlag stop_flag) {
    auto [tx, rx] = channel_one_slot<OpenResult>();
    auto thread = NamedThread::spawn(
        "ombrix-capture", [tx = std::move(tx), name = std::string(device), host = std::move(host), mode,
                           st = std::make_shared<CaptureState>(std::move(state)), stop = std::move(stop_flag)]() mutable {
            // Moves the state out of its holder, so this body can run only once.
            capture_thread_main(std::move(tx), std::move(name), std::move(host), mode, std::move(*st), std::move(stop));
        });
    if (!thread) return std::unexpected(thread.error());
    auto reply = rx.recv();
    // No reply means the sender went away before anything was sent.
    if (!reply) {
        thread->detach();
        return fail("capture thread stopped while opening the mic");
    }
    if (!reply->ok) {
        // After a failure reply the thread returns by itself, so it is let go rather than waited
        // for.
        thread->detach();
        return fail("{}", reply->text);
    }
    return CaptureThreadHandle{std::move(*thread), std::move(reply->text)};
}

}  // namespace ombrix
