/*
 * Builds a running Engine from a start request and takes it down again. Devices are looked up
 * first, then the recorder is attached, the processing thread is started and its model load
 * awaited, and after that come the outputs and the input. Samples go from capture through the
 * input ring to processing, and on through the cable and processed rings to the outputs; the
 * direct ring links capture straight to the monitor. The threads share one parameter block, one
 * status block and one stop flag. Shared-mode streams are built along the way but started together
 * at the end, while device threads open their device as soon as they are called for.
 */
#include "engine/pipeline/pipeline.hpp"

#include <cstdio>
#include <utility>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "engine/output/outputs.hpp"
#include "engine/pipeline/devices.hpp"

namespace ombrix {
namespace {

// The sound server's own default buffers a capture stream for about two seconds, which would
// reach the rings in bursts the output's overflow guard keeps throwing away. One processing
// block, what a device period gives elsewhere, keeps every stream steady.
constexpr std::uint32_t kStreamBufferFrames = 480;

// The rate is fixed here because choose_stream_config accepts nothing but 48000 Hz. At that rate
// 480 frames last 10 ms; the cable stream replaces this latency with its own.
audio::StreamConfig stream_config(const StreamChoice& c) {
    audio::StreamConfig cfg;
    cfg.channels = c.channels;
    cfg.sample_rate = 48000;
    cfg.format = c.format;
    cfg.latency_frames = kStreamBufferFrames;
    return cfg;
}

// The name is the one the device is listed under, not the text that was searched for, so later
// calls open exactly the device that was found.
struct ResolvedDevice {
    std::string name;
    audio::StreamConfig cfg;
};

Result<ResolvedDevice> resolve(audio::AudioHost& host, const std::string& wanted, bool is_input) {
    auto dev = find_device(host, wanted, is_input);
    if (!dev) return fail_with(std::move(dev.error()));
    auto choice = device_config(*dev, is_input);
    if (!choice) return fail_with(std::move(choice.error()));
    return ResolvedDevice{device_name(*dev), stream_config(*choice)};
}

}  // namespace

std::string models_loading_line(bool models_enabled, std::uint32_t ns_mode, const NsBackend& backend) {
    // FAST and BEST load a DeepFilterNet network; the NVIDIA modes load their effect or FAST's.
    const bool model_mode = ns_mode >= 2 && ns_mode <= 6;
    // Both archives must be present, whichever mode is selected; with one of them empty no line is
    // shown.
    const bool built_in = !backend.best_archive().empty() && !backend.fast_archive().empty();
    if (!models_enabled || !model_mode || !built_in) return {};
    return "Loading noise suppression models (DeepFilterNet3 takes a few seconds)…";
}

// Also runs for a start that failed part-way, so the stop flag and the waker may still be null.
// The flag is raised before the first join because the threads are told to end through it.
Engine::~Engine() {
    if (stop_flag) stop_flag->store(true, std::memory_order_release);
    capture_thread.join();
    cable_render_thread.join();
    // The processing thread can be parked waiting for input, and with capture already joined
    // nobody else may wake it. Unparking after the flag is set lets it see the stop; otherwise the
    // join could wait forever.
    if (processing_waker) processing_waker->unpark();
    processing_thread.join();
    params.reset();
    status.reset();
    info = EngineInfo{};
    stop_flag.reset();
    processing_waker.reset();
    // Resetting one by one releases the streams in the order they were built; clearing the vector
    // alone would not guarantee an order.
    for (auto& s : streams) s.reset();
    streams.clear();
    recorder.reset();
    host.reset();
}

PipelineDeps default_pipeline_deps() {
    PipelineDeps d;
    d.connect = [] { return audio::connect_sound_server("Ombrix"); };
    d.paths = default_device_paths();
    return d;
}

Result<std::unique_ptr<Engine>> start_pipeline(EngineConfig cfg, SharedParams params) {
    // Built on the first call and reused by later starts. It holds functions, not a connection, so
    // every start still connects anew.
    static const PipelineDeps deps = default_pipeline_deps();
    return start_pipeline(std::move(cfg), std::move(params), deps);
}

namespace {

// The devices a start runs on, found before anything runs.
struct StartDevices {
    audio::StreamConfig in_cfg;  // unused in Asio mode, where the driver has its own
    ResolvedDevice out;
    std::optional<ResolvedDevice> monitor;
    std::string missing_monitor;  // a monitor named but not there: the engine runs without it
};

Result<StartDevices> find_start_devices(audio::AudioHost& ah, const EngineConfig& cfg, EngineInfo& info) {
    StartDevices d;
    if (cfg.input_mode == InputMode::Asio) {
        // The driver name is taken as given, without a lookup in the shared-mode device list, and
        // in_cfg keeps its defaults.
        info.in_name = cfg.input_name;
    } else {
        auto in = resolve(ah, cfg.input_name, true);
        if (!in) return fail_with(std::move(in.error()));
        info.in_name = in->name;
        d.in_cfg = in->cfg;
    }
    auto out = resolve(ah, cfg.output_name, false);
    if (!out) return fail_with(std::move(out.error()));
    d.out = std::move(*out);

    if (cfg.monitor_name) {
        // The monitor is optional: one that is not there must not keep the engine from running.
        auto dev = find_device_ex(ah, *cfg.monitor_name, false);
        if (!dev) {
            // Only a monitor that is truly absent is forgiven. A failed listing, or below a device
            // without a usable 48 kHz format, still ends the start.
            if (!dev.error().not_found) return fail_with(std::move(dev.error().error));
            d.missing_monitor = *cfg.monitor_name;
        } else {
            auto choice = device_config(*dev, false);
            if (!choice) return fail_with(std::move(choice.error()));
            d.monitor = ResolvedDevice{device_name(*dev), stream_config(*choice)};
        }
    }
    return d;
}

// The rings between the threads of one run.
struct StartRings {
    // In each pair the first half writes and the second reads. The halves are moved out one at a
    // time as their users are built, and those left over, such as both monitor rings when there is
    // no monitor, are freed when the start returns.
    std::pair<RingProducer, RingConsumer> input = sample_ring_new(kInputRingCapacity);
    std::pair<RingProducer, RingConsumer> cable = sample_ring_new(kCableRingCapacity);
    std::pair<RingProducer, RingConsumer> direct = sample_ring_new(kMonitorRingCapacity);
    std::pair<RingProducer, RingConsumer> processed = sample_ring_new(kMonitorRingCapacity);
    RecorderTap raw_tap;
    RecorderTap processed_tap;
};

// The take recorder, when the start has one; the Engine keeps it alive.
Status attach_start_recorder(Engine& e, const PipelineDeps& deps, StartRings& rings) {
    // Has to run before start_processing and before the capture state is made, since those move
    // the two taps away. Without a recorder the taps stay default-constructed.
    if (!deps.start_recorder) return {};
    auto rec = deps.start_recorder();
    if (!rec) return fail_with(std::move(rec.error()));
    e.recorder = std::move(rec->owner);
    rings.raw_tap = std::move(rec->raw_tap);
    rings.processed_tap = std::move(rec->processed_tap);
    return {};
}

// The processing thread, and the wait for its first model load.
Status start_processing(Engine& e, const EngineConfig& cfg, const SharedParams& params, const PipelineDeps& deps,
                        StartRings& rings, bool with_monitor) {
    // Written before the thread is spawned, because the wait for the load can block for seconds.
    if (const std::string line = models_loading_line(cfg.models_enabled, params->ns_mode.load(), deps.ns_backend);
        !line.empty())
        std::fputs((line + "\n").c_str(), stderr);

    // Room for one result lets the processing thread post it without waiting for this side to
    // receive.
    auto [load_tx, load_rx] = channel_bounded<NsLoadResult>(1);
    e.processing_waker = std::make_shared<Parker>();
    ProcessingInputs pi;
    pi.load_result = std::move(load_tx);
    pi.speech = cfg.speech_feed;
    pi.params = params;
    pi.input = std::move(rings.input.second);
    pi.cable = std::move(rings.cable.first);
    pi.processed_tap = std::move(rings.processed_tap);
    pi.status = e.status;
    pi.stop = e.stop_flag;
    // Without a monitor the producer stays default-constructed, so processing is not given a ring
    // that nobody reads.
    if (with_monitor) pi.monitor = std::move(rings.processed.first);
    pi.ai_client = cfg.ai_client;
    pi.sample_rate = 48000.0f;
    pi.models_enabled = cfg.models_enabled;
    pi.waker = e.processing_waker;
    pi.ns_backend = deps.ns_backend;
    auto th = deps.spawn_processing ? deps.spawn_processing(std::move(pi)) : spawn_processing_thread(std::move(pi));
    if (!th) return fail_with(std::move(th.error()));
    // Stored before the wait, so that if loading fails the Engine's destructor joins the thread.
    e.processing_thread = std::move(*th);

    // Blocks until the result arrives or the sender is gone. The sender was moved into the
    // thread's inputs and no copy stays here, which is what lets this wait end when the thread
    // quits early.
    auto loaded = load_rx.recv();
    if (!loaded) return fail("processing thread stopped while loading models");
    // What the thread reports replaces what was asked for: models can be requested in the config
    // and still be reported as off.
    e.info.models_enabled = loaded->models_enabled;
    e.info.nvafx_available = loaded->nvafx_available;
    return {};
}

// The cable output: the exclusive render thread when asked for and granted, else a shared stream.
Status start_cable_output(Engine& e, const EngineConfig& cfg, const PipelineDeps& deps, const ResolvedDevice& out,
                          RingConsumer cable_c) {
    EngineInfo& info = e.info;
    const std::uint64_t cable_frames = latency_frames(cfg.cable_latency_ms);
    if (cfg.cable_exclusive) {
        // Relies on out_name and out_desc being filled in by start_pipeline beforehand. On success
        // the thread's own status text replaces the description.
        auto r = deps.paths.start_cable_render(info.out_name, std::move(cable_c), cable_frames, e.status, e.stop_flag);
        if (r) {
            e.cable_render_thread = std::move(r->thread);
            info.out_desc = std::move(r->status_text);
            return {};
        }
        diag("cable", "exclusive unavailable ({}), falling back to shared", r.error().error.describe());
        // The consumer was moved into the refused call, so it must be taken back before the shared
        // stream is built, or that stream would have no ring to read.
        cable_c = std::move(r.error().consumer);
        // Gives for example "2 ch, 48000 Hz, F32, buffer Default (shared fallback)".
        info.out_desc += " (shared fallback)";
    }
    audio::StreamConfig cable_cfg = out.cfg;
    cable_cfg.stream_name = "Ombrix cable";  // a mixer tells the two outputs apart by these
    cable_cfg.latency_frames = kCableStreamBufferFrames;
    auto s = build_cable_stream(*e.host, info.out_name, cable_cfg,
                                cable_output_new(out.cfg.channels, std::move(cable_c), cable_frames, e.status));
    if (!s) return fail_with(std::move(s.error()));
    // Built but not yet running; start_streams starts it once the input is in place.
    e.streams.push_back(std::move(*s));
    return {};
}

// The monitor output, when its device is there; a named one that is missing is said in the
// output's description.
Status start_monitor_output(Engine& e, const EngineConfig& cfg, const SharedParams& params, const StartDevices& d,
                            StartRings& rings) {
    // The monitor reads two rings, the processed signal from the processing thread and the direct
    // one from capture, so both consumers move in here.
    if (d.monitor) {
        audio::StreamConfig monitor_cfg = d.monitor->cfg;
        monitor_cfg.stream_name = "Ombrix monitor";
        auto s = build_monitor_stream(*e.host, d.monitor->name, monitor_cfg,
                                      monitor_output_new(d.monitor->cfg.channels, std::move(rings.processed.second),
                                                         std::move(rings.direct.second),
                                                         latency_frames(cfg.monitor_latency_ms), params, e.status));
        if (!s) return fail_with(std::move(s.error()));
        e.streams.push_back(std::move(*s));
    }
    if (!d.missing_monitor.empty()) {
        // Appended, so this must come after start_cable_output, which may replace the whole
        // description and would wipe the note.
        e.info.out_desc += fmt::format("; monitor \"{}\" not found, running without it", d.missing_monitor);
        diag("engine", "monitor \"{}\" not found, running without it", d.missing_monitor);
    }
    return {};
}

// The input last, so the first samples find everything behind them running.
Status start_input(Engine& e, const EngineConfig& cfg, const PipelineDeps& deps, const audio::StreamConfig& in_cfg,
                   CaptureState capture) {
    EngineInfo& info = e.info;
    // Stays as the description in Standard mode; the other modes overwrite it with the text their
    // thread reports.
    info.in_desc = format_stream_desc(in_cfg, in_cfg.format);
    switch (cfg.input_mode) {
    case InputMode::Asio: {
        // The call returns once the driver is open or has failed, so this capture does not wait
        // for start_streams, unlike the Standard input.
        auto r = deps.paths.start_asio_capture(cfg.input_name, cfg.asio_buffer, std::move(capture), e.stop_flag);
        if (!r) return fail_with(std::move(r.error()));
        e.capture_thread = std::move(r->thread);
        info.in_desc = std::move(r->status_text);
        return {};
    }
    case InputMode::LowLatency:
    case InputMode::Exclusive: {
        auto r = deps.paths.start_wasapi_capture(info.in_name, cfg.input_mode, std::move(capture), e.stop_flag);
        if (!r) return fail_with(std::move(r.error()));
        e.capture_thread = std::move(r->thread);
        info.in_desc = std::move(r->status_text);
        return {};
    }
    case InputMode::Standard: {
        auto s = build_input_stream(*e.host, info.in_name, in_cfg, std::move(capture));
        if (!s) return fail_with(std::move(s.error()));
        e.streams.push_back(std::move(*s));
        return {};
    }
    }
    // Reached only for a mode outside the enumerators; no input is attached then.
    return {};
}

Status start_streams(Engine& e) {
    // Runs in build order: cable, then monitor, then a Standard input, skipping those that were
    // not built. The first failure ends the loop, and streams already started are released with
    // the Engine.
    for (auto& s : e.streams) {
        auto r = s->start();
        if (!r) return fail_with(std::move(r.error().with_context("starting audio stream")));
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<Engine>> start_pipeline(EngineConfig cfg, SharedParams params, const PipelineDeps& deps) {
    // Whatever is built lives in the Engine from the moment it exists, so an early return tears
    // down exactly what was built, in the teardown's order.
    auto e = std::make_unique<Engine>();
    // Copied, not moved, because the processing thread, the monitor output and the capture state
    // are given the same block further down.
    e->params = params;
    e->status = std::make_shared<EngineStatus>();
    e->stop_flag = std::make_shared<std::atomic<bool>>(false);

    auto host = deps.connect();
    if (!host) return fail_with(std::move(host.error()));
    e->host = std::move(*host);

    // All lookups come before the recorder and the model load, so a wrong device name fails at
    // once and not after seconds of loading.
    auto devices = find_start_devices(*e->host, cfg, e->info);
    if (!devices) return fail_with(std::move(devices.error()));
    StartRings rings;
    if (auto r = attach_start_recorder(*e, deps, rings); !r) return fail_with(std::move(r.error()));
    if (auto r = start_processing(*e, cfg, params, deps, rings, devices->monitor.has_value()); !r)
        return fail_with(std::move(r.error()));

    // Set before the outputs are built, since start_cable_output opens the device by this name and
    // edits this description.
    e->info.out_name = devices->out.name;
    e->info.out_desc = format_stream_desc(devices->out.cfg, devices->out.cfg.format);
    if (devices->monitor) e->info.monitor_name = devices->monitor->name;
    if (auto r = start_cable_output(*e, cfg, deps, devices->out, std::move(rings.cable.second)); !r)
        return fail_with(std::move(r.error()));
    if (auto r = start_monitor_output(*e, cfg, params, *devices, rings); !r) return fail_with(std::move(r.error()));

    // Without a monitor an empty producer is passed on, and the unused direct ring goes away with
    // the other leftovers.
    RingProducer direct_for_capture;
    if (devices->monitor) direct_for_capture = std::move(rings.direct.first);
    // Needs the waker that start_processing created, so capture can wake the processing thread;
    // made any earlier, it would receive a null one.
    CaptureState capture = capture_state_new(params, e->status, std::move(rings.input.first), std::move(rings.raw_tap),
                                             e->processing_waker, std::move(direct_for_capture));
    if (auto r = start_input(*e, cfg, deps, devices->in_cfg, std::move(capture)); !r) return fail_with(std::move(r.error()));
    if (auto r = start_streams(*e); !r) return fail_with(std::move(r.error()));
    return e;
}

}  // namespace ombrix
