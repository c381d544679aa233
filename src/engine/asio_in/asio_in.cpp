/*
 * Captures from an ASIO driver and feeds its buffers to process_capture_block. start_asio_capture
 * finds the driver by name, spawns the capture thread and waits for one reply; that thread loads
 * the driver, settles rate, buffer size and channels, publishes an AsioContext and polls until
 * told to stop. The driver's callbacks reach the context through ActiveUse, which counts them in
 * flight. Teardown must keep its order: stop, unpublish, dispose the buffers, destroy the driver,
 * free the context. g_driver_lock keeps capture and panel threads from holding a driver at the
 * same time.
 */
#include "engine/asio_in/asio_in.hpp"

#include <sys/stat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/ascii.hpp"
#include "engine/device_names/device_names.hpp"
#include "common/channel.hpp"
#include "engine/capture/sample_formats.hpp"

namespace ombrix {

namespace {

using namespace std::chrono_literals;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// bytes is the stride from one sample to the next, so it must match the width conv reads.
struct InputReader {
    float (*conv)(const unsigned char*) = sample_from_i32_le;
    std::size_t bytes = 4;
};

InputReader reader_for(std::int32_t type) {
    switch (type) {
    case audio::kDriverInt16MSB: return {sample_from_i16_be, 2};
    case audio::kDriverInt32MSB: return {sample_from_i32_be, 4};
    case audio::kDriverInt16LSB: return {sample_from_i16_le, 2};
    case audio::kDriverInt24LSB: return {sample_from_i24_packed_le, 3};
    case audio::kDriverFloat32LSB: return {sample_from_f32_le, 4};
    case audio::kDriverFloat64LSB: return {sample_from_f64_le, 8};
    default: return {sample_from_i32_le, 4};
    }
}

// Filled in full before publish, so the callbacks can use it without a lock; reset_requested is
// atomic because a callback sets it while the capture thread clears it.
struct AsioContext {
    std::vector<audio::DriverBufferInfo> infos;  // inputs first, then any outputs
    std::vector<std::int32_t> types;
    std::vector<InputReader> readers;
    CaptureState capture;
    std::uint64_t inputs = 0;
    std::uint64_t buffer_size = 0;
    std::atomic<bool> reset_requested{false};
};

// The running capture, for callbacks that carry no context. A callback counts itself in before
// it looks at the slot, so once the slot is empty and the count is back at zero nothing can
// still be reading the context.
std::atomic<AsioContext*> g_active{nullptr};
std::atomic<int> g_in_flight{0};
// Set by open_asio_panel and taken by the capture loop, so the panel call is made on the thread
// that loaded the driver.
std::atomic<bool> g_panel_request{false};
std::mutex g_driver_lock;

// Sequential consistency matters here and in unpublish: each side writes one atomic and then reads
// the other. With weaker ordering a callback could pick up the old context while unpublish still
// reads a count of zero, and the context would be freed under it.
class ActiveUse {
public:
    ActiveUse() {
        g_in_flight.fetch_add(1, std::memory_order_seq_cst);
        ctx_ = g_active.load(std::memory_order_seq_cst);
    }
    ~ActiveUse() { g_in_flight.fetch_sub(1, std::memory_order_seq_cst); }
    ActiveUse(const ActiveUse&) = delete;
    ActiveUse& operator=(const ActiveUse&) = delete;
    AsioContext* get() const { return ctx_; }

private:
    AsioContext* ctx_;
};

void publish(AsioContext* ctx) { g_active.store(ctx, std::memory_order_seq_cst); }

// Must not run inside an ActiveUse on the same thread: the count could then never reach zero.
void unpublish() {
    g_active.store(nullptr, std::memory_order_seq_cst);
    while (g_in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

const audio::DriverCallbacks kCallbacks{
    asio_buffer_switch,
    [](double) {},
    asio_message_cb,
    asio_time_info_cb,
};


bool file_exists(const std::string& path) {
    struct stat sb {};
    return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

struct OpenResult {
    bool ok = false;
    std::string text;
};

void asio_capture_thread_main(Sender<OpenResult> reply, AsioDriverInfo info, std::optional<long> custom_buffer,
                              CaptureState capture, StopFlag stop) {
    // Held until the thread ends, and released after the driver is destroyed because it is
    // declared first. A start that follows a failed one therefore waits here until the old driver
    // is gone.
    std::unique_lock lock(g_driver_lock);
    auto failed = [&](std::string text) { (void)reply.send(OpenResult{false, std::move(text)}); };

    auto created = asio_create_driver(info.clsid);
    if (!created) return failed(created.error().describe());
    std::unique_ptr<audio::Driver> driver = std::move(*created);

    if (!driver->init(nullptr)) return failed(fmt::format("ASIO init failed for {}: {}", info.name, asio_cstr_to_string(*driver)));

    double rate = 0.0;
    driver->get_sample_rate(&rate);
    if (std::fabs(rate - 48000.0) > 1.0) {
        // The result of the set call is ignored; the rate read back decides. A driver at 44100 Hz
        // is 3900 off and gets the request, one at 47999.5 Hz is left alone.
        driver->set_sample_rate(48000.0);
        driver->get_sample_rate(&rate);
        if (std::fabs(rate - 48000.0) > 1.0)
            return failed(fmt::format(
                "{} is at {} Hz. Open ASIO Panel / Focusrite Control and set sample rate to 48000 Hz.", info.name, rate));
    }

    long inputs = 0, outputs = 0;
    if (driver->get_channels(&inputs, &outputs) != audio::kDriverOk || inputs <= 0)
        return failed(fmt::format("{} reported no ASIO input channels", info.name));

    long min = 0, max = 0, preferred = 0, granularity = 0;
    if (driver->get_buffer_size(&min, &max, &preferred, &granularity) != audio::kDriverOk) {
        min = 32;
        max = 2048;
        preferred = 128;
    }
    const long size = choose_asio_buffer_size(min, max, preferred, granularity, custom_buffer);

    const long n = std::min<long>(inputs, 8);
    std::vector<audio::DriverBufferInfo> infos;
    std::vector<std::int32_t> types;
    for (long i = 0; i < n; ++i) {
        audio::DriverChannelInfo ci;
        ci.channel = i;
        ci.is_input = true;
        // Preset because the result of get_channel_info is ignored: if the driver leaves the type
        // alone, the channel is read as 32-bit little-endian integers.
        ci.type = audio::kDriverInt32LSB;
        driver->get_channel_info(&ci);
        types.push_back(ci.type);
        infos.push_back(audio::DriverBufferInfo{true, i, {nullptr, nullptr}});
    }
    long rc = driver->create_buffers(infos.data(), n, size, &kCallbacks);
    if (rc != audio::kDriverOk && outputs > 0) {
        // Second try with up to two outputs added, for a driver that refuses inputs alone. They go
        // after the inputs, so infos[c] still matches readers[c] for the input channels.
        for (long j = 0; j < std::min<long>(outputs, 2); ++j) infos.push_back(audio::DriverBufferInfo{false, j, {nullptr, nullptr}});
        rc = driver->create_buffers(infos.data(), static_cast<long>(infos.size()), size, &kCallbacks);
    }
    if (rc != audio::kDriverOk)
        return failed(fmt::format("ASIO create_buffers failed ({}): {}", rc, asio_cstr_to_string(*driver)));

    auto ctx = std::make_unique<AsioContext>();
    // Moving the vector keeps its storage, so the array given to create_buffers stays at the same
    // address.
    ctx->infos = std::move(infos);
    ctx->types = std::move(types);
    for (auto t : ctx->types) ctx->readers.push_back(reader_for(t));
    ctx->capture = std::move(capture);
    ctx->inputs = static_cast<std::uint64_t>(n);
    ctx->buffer_size = static_cast<std::uint64_t>(size);
    // Comes before start, since the driver may call back before start returns; a callback that
    // found the slot empty would drop its block.
    publish(ctx.get());

    if (driver->start() != audio::kDriverOk) {
        // The text has to be read while the driver still exists.
        const std::string text = asio_cstr_to_string(*driver);
        unpublish();
        driver->dispose_buffers();
        driver.reset();
        return failed(fmt::format("ASIO start failed: {}", text));
    }

    (void)reply.send(OpenResult{true, fmt::format("ASIO {} ch, 48000 Hz, buffer {}", n, size)});
    reply.reset();

    while (!stop->load(std::memory_order_acquire)) {
        // exchange takes a request and clears it, so several made within one 15 ms pass open the
        // panel once.
        if (g_panel_request.exchange(false)) driver->control_panel();
        if (ctx->reset_requested.exchange(false)) ctx->capture.status->set_error(std::string(kAsioResetText));
        std::this_thread::sleep_for(15ms);
    }

    driver->stop();
    // No callback is left reading sample memory once this returns, so the driver's buffers can go.
    unpublish();
    driver->dispose_buffers();
    driver.reset();
    ctx.reset();
}

void asio_panel_thread_main(std::string name) {
    std::unique_lock lock(g_driver_lock);
    auto info = find_asio_driver(name);
    if (!info) return;
    auto driver = asio_create_driver(info->clsid);
    if (!driver) return;
    if ((*driver)->init(nullptr)) {
        (*driver)->control_panel();
        // 40 waits of 25 ms keep the driver loaded for one second after the panel call, since
        // returning destroys it.
        for (int i = 0; i < 40; ++i) std::this_thread::sleep_for(25ms);
    }
}

}  // namespace

bool cmp_ignore_case(std::string_view a, std::string_view b) { return lower_text(a) < lower_text(b); }

std::vector<AsioDriverInfo> list_asio_drivers() {
    std::vector<AsioDriverInfo> out;
    for (const auto& e : audio::driver_registry_entries()) {
        if (!e.clsid || !e.server_path) continue;
        std::string_view path = *e.server_path;
        while (!path.empty() && path.front() == '"') path.remove_prefix(1);
        while (!path.empty() && path.back() == '"') path.remove_suffix(1);
        if (!file_exists(std::string(path))) continue;
        std::string name = e.description && !trim_blanks(*e.description).empty() ? *e.description : e.key;
        // Names that differ just in ASCII case count as one driver, and the entry met first is
        // kept.
        if (std::any_of(out.begin(), out.end(), [&](const AsioDriverInfo& d) { return iequals_ascii(d.name, name); }))
            continue;
        out.push_back(AsioDriverInfo{std::move(name), *e.clsid});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const AsioDriverInfo& a, const AsioDriverInfo& b) { return cmp_ignore_case(a.name, b.name); });
    return out;
}

Result<AsioDriverInfo> find_asio_driver(std::string_view name) {
    auto list = list_asio_drivers();
    if (list.empty()) return fail("No ASIO drivers found (no JACK server is running)");
    // A blank name picks the first driver in sorted order.
    if (trim_blanks(name).empty()) return list.front();
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& d : list) names.push_back(d.name);
    if (auto i = match_device_name(names, name)) return list[*i];
    return fail("ASIO driver \"{}\" not found", name);
}

Result<std::unique_ptr<audio::Driver>> asio_create_driver(std::string_view clsid) {
    auto d = audio::create_driver(clsid);
    if (d && *d) return std::move(*d);
    if (!d && d.error().invalid_id) return fail("Invalid ASIO CLSID {} (0x{:08x})", clsid, d.error().code);
    return fail("CoCreateInstance failed for ASIO driver (0x{:08x})", d ? 0x80004005u : d.error().code);
}

std::string asio_cstr_to_string(audio::Driver& driver) {
    char buf[audio::kDriverErrorMessageBytes] = {};
    driver.get_error_message(buf);
    // strnlen stops at the end of buf in case the driver leaves no terminator; ICU turns malformed
    // UTF-8 into replacement characters.
    const std::size_t len = strnlen(buf, sizeof buf);
    std::string decoded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(buf, static_cast<std::int32_t>(len))).toUTF8String(decoded);
    return std::string(trim_blanks(decoded));
}

long choose_asio_buffer_size(long min, long max, long preferred, long granularity, std::optional<long> custom) {
    const long lo = std::max(min, 16L);
    // A custom size is clamped to the driver's range, while the preferred one is just raised to
    // 16. The inner max keeps the upper bound from falling below lo, which std::clamp requires.
    const long wanted = custom ? std::clamp(*custom, lo, std::max(max, lo)) : std::max(preferred, 16L);
    if (granularity == -1) {
        // Doubles from lo while the result stays within both wanted and max: with min 64, max 1024
        // and wanted 300, size goes 64, 128, 256 and stops because 256 is above 150.
        long size = lo;
        const long top = std::min(wanted, max);
        while (size <= top / 2) size *= 2;
        return size;
    }
    if (granularity > 0) {
        // Rounds down to a whole number of steps above min: min 64, granularity 48 and wanted 200
        // give 64 + 48 * 2 = 160.
        const long size = min + granularity * std::max(0L, (wanted - min) / granularity);
        // A driver whose largest size is below its smallest gets its smallest.
        return std::max(min, std::min(size, max));
    }
    return wanted;
}

Result<AsioCaptureHandle> start_asio_capture(std::string_view name, std::optional<long> custom_buffer,
                                             CaptureState state, StopFlag stop_flag) {
    auto info = find_asio_driver(name);
    if (!info) return std::unexpected(info.error());
    auto [tx, rx] = channel_one_slot<OpenResult>();
    auto thread = NamedThread::spawn(
        "ombrix-asio", [tx = std::move(tx), info = *info, custom_buffer, st = std::make_shared<CaptureState>(std::move(state)),
                        stop = std::move(stop_flag)]() mutable {
            asio_capture_thread_main(std::move(tx), std::move(info), custom_buffer, std::move(*st), std::move(stop));
        });
    if (!thread) return std::unexpected(thread.error());
    auto reply = rx.recv();
    if (!reply) {
        thread->detach();
        return fail("ASIO capture thread stopped while opening driver");
    }
    if (!reply->ok) {
        // Detached rather than joined, so the caller gets the error without waiting for the driver
        // to be destroyed.
        thread->detach();
        return fail("{}", reply->text);
    }
    return AsioCaptureHandle{std::move(*thread), std::move(reply->text)};
}

void open_asio_panel(std::string_view name) {
    {
        // The use ends with this block, before a thread is spawned; while it lasts, the context
        // can't be freed. A running capture shows its own driver's panel, whatever name was
        // passed.
        ActiveUse use;
        if (use.get()) {
            g_panel_request.store(true);
            return;
        }
    }
    if (auto t = NamedThread::spawn("ombrix-asio-panel", [n = std::string(name)] { asio_panel_thread_main(n); }))
        t->detach();
}

// Runs on the driver's thread. Blocks that arrive before publish or after unpublish are dropped.
void asio_buffer_switch(long index, bool) {
    ActiveUse use;
    AsioContext* ctx = use.get();
    if (!ctx) return;
    const std::uint64_t channels = std::max<std::uint64_t>(ctx->inputs, 1);
    const int half = index == 1 ? 1 : 0;
    const audio::DriverBufferInfo* infos = ctx->infos.data();
    const InputReader* readers = ctx->readers.data();
    process_capture_block(ctx->capture, ctx->buffer_size, channels, [&](std::uint64_t f, std::uint64_t c) -> float {
        // Channels have separate buffers, so the offset is frame times stride: frame 10 of a
        // packed 24-bit channel starts at byte 30. A null buffer reads as silence.
        const auto* buf = static_cast<const unsigned char*>(infos[c].buffers[half]);
        if (!buf) return 0.0f;
        return readers[c].conv(buf + f * readers[c].bytes);
    });
}

long asio_message_cb(long selector, long value, void*, double*) {
    switch (selector) {
    case audio::kDriverSelectorSupported:
        return value == audio::kDriverSelectorSupported || value == audio::kDriverEngineVersion ||
                       value == audio::kDriverResetRequest || value == audio::kDriverLatenciesChanged ||
                       value == audio::kDriverSupportsTimeInfo
                   ? 1
                   : 0;
    case audio::kDriverEngineVersion: return 2;
    case audio::kDriverResetRequest: {
        ActiveUse use;
        // Just a flag is set here; the capture loop turns it into the status error on its next
        // pass, outside the driver's callback.
        if (use.get()) use.get()->reset_requested.store(true);
        return 1;
    }
    case audio::kDriverSupportsTimeInfo: return 1;
    default: return 0;
    }
}

void* asio_time_info_cb(void*, long index, bool direct_process) {
    asio_buffer_switch(index, direct_process);
    return nullptr;
}

}  // namespace ombrix
