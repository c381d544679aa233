/*
 * Plays the cable ring to an output device opened in exclusive mode. start_cable_render parks the
 * ring's consumer in a shared slot, spawns the render thread and waits for one reply. The thread
 * takes the consumer, opens the device, answers, then fills and writes a period whenever
 * StreamRestart reports a turn ready, until the stop flag is set. On failure the consumer goes
 * back to the caller, from the slot if the thread never started, inside the reply if opening
 * failed. A device lost later is reported through the shared status, and the thread idles until
 * stopped.
 */
#include "engine/cable_excl/cable_excl.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "engine/cable_excl/device_faults.hpp"
#include "engine/cable_excl/stream_restart.hpp"
#include "engine/output/drift_resampler.hpp"

namespace ombrix {

namespace {

using audio::AudioClient;
using audio::EndpointFlow;
using audio::EndpointFormat;

// consumer is filled in when opening failed; after a success the thread keeps it.
struct CableOpenReply {
    bool ok = false;
    std::string status_text;
    Error error;
    RingConsumer consumer;
};

// Shared by caller and thread, so a failed spawn, which destroys the closure, doesn't take the
// consumer with it.
struct ConsumerSlot {
    std::mutex mu;
    std::optional<RingConsumer> consumer;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// buffer must hold exactly the given number of frames, since its whole size is copied. The samples
// are computed beforehand, so the device's buffer is held just for the copy.
audio::EndpointResult<void> write_period(AudioClient& client, const std::vector<unsigned char>& buffer,
                                         std::uint32_t frames) {
    auto dst = client.get_buffer(frames);
    if (!dst) return std::unexpected(dst.error());
    std::memcpy(*dst, buffer.data(), buffer.size());
    return client.release_buffer(frames, 0);
}

Error to_error(const audio::EndpointError& e) { return Error(e.text); }

struct Opened {
    std::unique_ptr<AudioClient> client;
    EndpointFormat format;
    DeviceSampleType type = DeviceSampleType::F32;
    std::uint32_t frames = 0;
    std::string status_text;
};

Result<Opened> open_cable(audio::EndpointHost& host, const std::string& name) {
    auto found = find_endpoint(host, EndpointFlow::Render, name);
    if (!found) return std::unexpected(to_error(found.error()));
    if (!*found) return fail("can't find the output \"{}\" in the sound server's device list", name);
    const audio::EndpointEntry entry = **found;

    auto client = host.activate(EndpointFlow::Render, entry);
    if (!client) return std::unexpected(to_error(client.error()));
    auto mix = (*client)->mix_format();
    if (!mix) return std::unexpected(to_error(mix.error()));

    std::optional<EndpointFormat> chosen;
    // The first format accepted wins, so the order of the candidates is the order of preference.
    // An empty answer moves on to the next one, an error ends the opening.
    for (const EndpointFormat& cand : exclusive_candidates(mix->channels)) {
        auto r = (*client)->exclusive_format_supported(cand);
        if (!r) return std::unexpected(to_error(r.error()));
        if (*r) {
            chosen = **r;
            break;
        }
    }
    if (!chosen) return fail("\"{}\" does not accept 48 kHz in exclusive mode", name);

    auto periods = (*client)->device_period();
    if (!periods) return std::unexpected(to_error(periods.error()));
    auto p1 = aligned_period(**client, periods->default_period, *chosen);
    if (!p1) return std::unexpected(to_error(p1.error()));

    std::unique_ptr<AudioClient> c = std::move(*client);
    // Two attempts: first the aligned default period, then the aligned minimum one or, if that is
    // the same or can't be had, the length of the buffer the failed client reports.
    if (auto init = c->initialize_exclusive(*p1, *chosen); !init) {
        std::int64_t period = 0;
        auto p2 = aligned_period(*c, periods->minimum_period, *chosen);
        if (p2 && *p2 != *p1) {
            period = *p2;
        } else {
            // Has to be asked before c is released below. With no size either, there is nothing
            // new to try and the first error is returned.
            const std::uint32_t n = c->buffer_size().value_or(0);
            if (n == 0) {
                auto wrapped = render_init_context(std::move(init));
                return std::unexpected(wrapped.error());
            }
            period = frames_to_period(n);
        }
        // The retry uses a newly activated client, and the failed one is released first so that
        // the two never exist together.
        c.reset();
        auto again = host.activate(EndpointFlow::Render, entry);
        if (!again) return std::unexpected(to_error(again.error()));
        c = std::move(*again);
        if (auto second = c->initialize_exclusive(period, *chosen); !second)
            return std::unexpected(to_error(second.error()));
    }

    auto type = render_sample_format(*chosen);
    if (!type) return std::unexpected(type.error());
    auto frames = c->buffer_size();
    if (!frames) return std::unexpected(to_error(frames.error()));
    if (auto ev = c->enable_event(); !ev) return std::unexpected(to_error(ev.error()));

    const std::size_t bytes = static_cast<std::size_t>(*frames) * chosen->channels * device_sample_bytes(*type);
    auto buf = c->get_buffer(*frames);
    if (!buf) return std::unexpected(to_error(buf.error()));
    // Fills the first period with silence, so that start doesn't play whatever the buffer held.
    std::memset(*buf, 0, bytes);
    if (auto rel = c->release_buffer(*frames, 0); !rel) return std::unexpected(to_error(rel.error()));
    if (auto st = c->start(); !st) return std::unexpected(to_error(st.error()));

    Opened o;
    // At 48 kHz a millisecond is 48 frames, so 64 frames show as 1.33 ms.
    o.status_text = fmt::format("exclusive, {}-bit, {} frames ({:.2f} ms)", chosen->valid_bits, *frames,
                                static_cast<double>(*frames) / 48.0);
    o.client = std::move(c);
    o.format = *chosen;
    o.type = *type;
    o.frames = *frames;
    return o;
}

void cable_render_thread_main(Sender<CableOpenReply> reply, std::string name, std::shared_ptr<ConsumerSlot> slot,
                              std::shared_ptr<audio::EndpointHost> host, StopFlag stop_flag, SharedStatus status,
                              std::uint64_t latency_samples) {
    RingConsumer consumer;
    {
        std::lock_guard lk(slot->mu);
        if (slot->consumer) consumer = std::move(*slot->consumer);
        slot->consumer.reset();
    }

    auto opened = open_cable(*host, name);
    if (!opened) {
        (void)reply.send(CableOpenReply{false, {}, std::move(opened.error()), std::move(consumer)});
        // open_cable has already released its client by now, so this thread no longer holds the
        // device when the caller gets the consumer back.
        return;
    }
    (void)reply.send(CableOpenReply{true, opened->status_text, {}, {}});
    reply.reset();
    request_device_thread_priority();

    AudioClient& client = *opened->client;
    const std::uint32_t frames = opened->frames;
    const std::size_t channels = opened->format.channels;
    const std::size_t bps = device_sample_bytes(opened->type);
    const std::size_t bpf = channels * bps;
    const DeviceSampleType type = opened->type;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(frames) * bpf, 0);
    DriftResampler rs = drift_resampler_new(latency_samples);
    EngineStatus& s = *status;
    DeviceFaults faults("cable-excl", "write error");
    StreamRestart restart(client, EndpointFlow::Render, frames, bpf);
    bool lost = false;
    auto give_up = [&](const audio::EndpointError& err) {
        // Lost, or failing every time: the supervision needs to hear of it.
        lost = true;
        // An error already in the status is kept, so an earlier cause isn't overwritten.
        if (!s.has_error()) s.set_error(fmt::format("Cable output disconnected ({})", err.text));
    };

    while (!stop_flag->load(std::memory_order_acquire)) {
        if (lost) {
            // The device is gone; only the stop flag matters now.
            std::this_thread::sleep_for(audio::kMaxEventWait);
            continue;
        }
        audio::EndpointError turn_err;
        const StreamRestart::Turn turn = restart.next_turn(faults, turn_err);
        if (turn == StreamRestart::Turn::Fatal) give_up(turn_err);
        // Turns that aren't ready, a fatal one included, go back to the loop head, where the stop
        // flag and lost are checked.
        if (turn != StreamRestart::Turn::Ready) continue;

        const PeriodClock clk = period_clock_now(s.capture_clock);
        const PeriodStats stats = fill_period(rs, consumer, frames, clk, [&](std::uint64_t i, float x) {
            write_render_frame(buffer.data(), bpf, channels, bps, type, i, x);
        });
        if (stats.underrun) s.cable_underruns.fetch_add(1, std::memory_order_relaxed);
        s.out_peak.raise(stats.peak);
        // Read after the fill, so it shows what this period left in the ring. Relaxed order is
        // enough because these figures guard no other data.
        s.cable_fill.store(consumer.available(), std::memory_order_relaxed);
        s.cable_frames.store(frames, std::memory_order_relaxed);

        auto done = write_period(client, buffer, frames);
        if (done) {
            // A finished write ends the run of failures that would otherwise add up to a fatal
            // fault.
            faults.on_success();
            continue;
        }
        audio::EndpointError err = std::move(done.error());
        // Anything but Fatal goes round again through next_turn. The failed period is not written
        // a second time; the next ready turn fills a new one.
        if (restart.on_error(faults, err) == FaultAction::Fatal) give_up(err);
    }
    (void)client.stop();
}

}  // namespace

Result<void> render_init_context(audio::EndpointResult<void> r) {
    if (r) return {};
    return std::unexpected(Error(r.error().text).with_context("initializing exclusive render stream"));
}

std::expected<CableRenderHandle, CableRenderFailure> start_cable_render(
    std::shared_ptr<audio::EndpointHost> host, std::string_view device, RingConsumer consumer,
    std::uint64_t latency_samples, SharedStatus status, std::shared_ptr<std::atomic<bool>> stop_flag) {
    std::string name(device);
    auto [tx, rx] = channel_bounded<CableOpenReply>(1);
    auto slot = std::make_shared<ConsumerSlot>();
    slot->consumer = std::move(consumer);

    auto thread = NamedThread::spawn(
        "ombrix-cable-out", [tx = std::move(tx), name, slot, host = std::move(host), stop_flag = std::move(stop_flag),
                             status = std::move(status), latency_samples]() mutable {
            cable_render_thread_main(std::move(tx), std::move(name), std::move(slot), std::move(host),
                                     std::move(stop_flag), std::move(status), latency_samples);
        });
    if (!thread) {
        // The closure is gone with its copy of slot, but this copy still leads to the consumer.
        std::lock_guard lk(slot->mu);
        RingConsumer back = slot->consumer ? std::move(*slot->consumer) : RingConsumer{};
        slot->consumer.reset();
        return std::unexpected(CableRenderFailure{
            Error(fmt::format("spawning cable output thread: {}", thread.error().describe())), std::move(back)});
    }

    auto reply = rx.recv();
    if (!reply) {
        // Without a reply there is no consumer to hand back, so the failure result promised to the
        // caller can't be built and the process ends.
        thread->join();
        std::fputs("cable-out thread exited before returning Consumer\n", stderr);
        std::abort();
    }
    if (!reply->ok) {
        // The thread has nothing left to do after a failed reply, so this join is short.
        thread->join();
        return std::unexpected(CableRenderFailure{std::move(reply->error), std::move(reply->consumer)});
    }
    return CableRenderHandle{std::move(*thread), std::move(reply->status_text)};
}

}  // namespace ombrix
