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

audio::StreamConfig stream_config(const StreamChoice& c) {
    audio::StreamConfig cfg;
    cfg.channels = c.channels;
    cfg.sample_rate = 48000;
    cfg.format = c.format;
    cfg.latency_frames = kStreamBufferFrames;
    return cfg;
}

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
    const bool built_in = !backend.best_archive().empty() && !backend.fast_archive().empty();
    if (!models_enabled || !model_mode || !built_in) return {};
    return "Loading noise suppression models (DeepFilterNet3 takes a few seconds)…";
}

Engine::~Engine() {
    if (stop_flag) stop_flag->store(true, std::memory_order_release);
    capture_thread.join();
    cable_render_thread.join();
    if (processing_waker) processing_waker->unpark();
    processing_thread.join();
    params.reset();
    status.reset();
    info = EngineInfo{};
    stop_flag.reset();
    processing_waker.reset();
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
    static const PipelineDeps deps = default_pipeline_deps();
    return start_pipeline(std::move(cfg), std::move(params), deps);
}

Result<std::unique_ptr<Engine>> start_pipeline(EngineConfig cfg, SharedParams params, const PipelineDeps& deps) {
    // Whatever is built lives in the Engine from the moment it exists, so an early return tears
    // down exactly what was built, in the teardown's order.
    auto e = std::make_unique<Engine>();
    e->params = params;
    e->status = std::make_shared<EngineStatus>();
    e->stop_flag = std::make_shared<std::atomic<bool>>(false);
    EngineInfo& info = e->info;

    auto host = deps.connect();
    if (!host) return fail_with(std::move(host.error()));
    e->host = std::move(*host);
    audio::AudioHost& ah = *e->host;

    // Devices, before anything runs.
    audio::StreamConfig in_cfg;
    if (cfg.input_mode == InputMode::Asio) {
        info.in_name = cfg.input_name;
    } else {
        auto in = resolve(ah, cfg.input_name, true);
        if (!in) return fail_with(std::move(in.error()));
        info.in_name = in->name;
        in_cfg = in->cfg;
    }
    auto out = resolve(ah, cfg.output_name, false);
    if (!out) return fail_with(std::move(out.error()));

    std::optional<ResolvedDevice> monitor;
    std::string missing_monitor;
    if (cfg.monitor_name) {
        // The monitor is optional: one that is not there must not keep the engine from running.
        auto dev = find_device_ex(ah, *cfg.monitor_name, false);
        if (!dev) {
            if (!dev.error().not_found) return fail_with(std::move(dev.error().error));
            missing_monitor = *cfg.monitor_name;
        } else {
            auto choice = device_config(*dev, false);
            if (!choice) return fail_with(std::move(choice.error()));
            monitor = ResolvedDevice{device_name(*dev), stream_config(*choice)};
        }
    }

    // Rings.
    auto [input_p, input_c] = sample_ring_new(kInputRingCapacity);
    auto [cable_p, cable_c] = sample_ring_new(kCableRingCapacity);
    auto [direct_p, direct_c] = sample_ring_new(kMonitorRingCapacity);
    auto [processed_p, processed_c] = sample_ring_new(kMonitorRingCapacity);

    RecorderTap raw_tap;
    RecorderTap processed_tap;
    if (deps.start_recorder) {
        auto rec = deps.start_recorder();
        if (!rec) return fail_with(std::move(rec.error()));
        e->recorder = std::move(rec->owner);
        raw_tap = std::move(rec->raw_tap);
        processed_tap = std::move(rec->processed_tap);
    }

    if (const std::string line = models_loading_line(cfg.models_enabled, params->ns_mode.load(), deps.ns_backend);
        !line.empty())
        std::fputs((line + "\n").c_str(), stderr);

    auto [load_tx, load_rx] = channel_bounded<NsLoadResult>(1);
    e->processing_waker = std::make_shared<Parker>();
    {
        ProcessingInputs pi;
        pi.load_result = std::move(load_tx);
        pi.speech = cfg.speech_feed;
        pi.params = params;
        pi.input = std::move(input_c);
        pi.cable = std::move(cable_p);
        pi.processed_tap = std::move(processed_tap);
        pi.status = e->status;
        pi.stop = e->stop_flag;
        if (monitor) pi.monitor = std::move(processed_p);
        pi.ai_client = cfg.ai_client;
        pi.sample_rate = 48000.0f;
        pi.models_enabled = cfg.models_enabled;
        pi.waker = e->processing_waker;
        pi.ns_backend = deps.ns_backend;
        auto th = deps.spawn_processing ? deps.spawn_processing(std::move(pi)) : spawn_processing_thread(std::move(pi));
        if (!th) return fail_with(std::move(th.error()));
        e->processing_thread = std::move(*th);
    }
    auto loaded = load_rx.recv();
    if (!loaded) return fail("processing thread stopped while loading models");
    info.models_enabled = loaded->models_enabled;
    info.nvafx_available = loaded->nvafx_available;

    info.out_name = out->name;
    info.out_desc = format_stream_desc(out->cfg, out->cfg.format);
    if (monitor) info.monitor_name = monitor->name;

    // Cable output.
    const std::uint64_t cable_frames = latency_frames(cfg.cable_latency_ms);
    bool cable_shared = true;
    if (cfg.cable_exclusive) {
        auto r = deps.paths.start_cable_render(info.out_name, std::move(cable_c), cable_frames, e->status, e->stop_flag);
        if (r) {
            e->cable_render_thread = std::move(r->thread);
            info.out_desc = std::move(r->status_text);
            cable_shared = false;
        } else {
            diag("cable", "exclusive unavailable ({}), falling back to shared", r.error().error.describe());
            cable_c = std::move(r.error().consumer);
            info.out_desc += " (shared fallback)";
        }
    }
    if (cable_shared) {
        audio::StreamConfig cable_cfg = out->cfg;
        cable_cfg.stream_name = "Ombrix cable";  // a mixer tells the two outputs apart by these
        cable_cfg.latency_frames = kCableStreamBufferFrames;
        auto s = build_cable_stream(ah, info.out_name, cable_cfg,
                                    cable_output_new(out->cfg.channels, std::move(cable_c), cable_frames, e->status));
        if (!s) return fail_with(std::move(s.error()));
        e->streams.push_back(std::move(*s));
    }

    RingProducer direct_for_capture;
    if (monitor) {
        audio::StreamConfig monitor_cfg = monitor->cfg;
        monitor_cfg.stream_name = "Ombrix monitor";
        auto s = build_monitor_stream(ah, monitor->name, monitor_cfg,
                                      monitor_output_new(monitor->cfg.channels, std::move(processed_c), std::move(direct_c),
                                                         latency_frames(cfg.monitor_latency_ms), params, e->status));
        if (!s) return fail_with(std::move(s.error()));
        e->streams.push_back(std::move(*s));
        direct_for_capture = std::move(direct_p);
    }
    if (!missing_monitor.empty()) {
        info.out_desc += fmt::format("; monitor \"{}\" not found, running without it", missing_monitor);
        diag("engine", "monitor \"{}\" not found, running without it", missing_monitor);
    }

    CaptureState capture = capture_state_new(params, e->status, std::move(input_p), std::move(raw_tap),
                                             e->processing_waker, std::move(direct_for_capture));

    info.in_desc = format_stream_desc(in_cfg, in_cfg.format);
    switch (cfg.input_mode) {
    case InputMode::Asio: {
        auto r = deps.paths.start_asio_capture(cfg.input_name, cfg.asio_buffer, std::move(capture), e->stop_flag);
        if (!r) return fail_with(std::move(r.error()));
        e->capture_thread = std::move(r->thread);
        info.in_desc = std::move(r->status_text);
        break;
    }
    case InputMode::LowLatency:
    case InputMode::Exclusive: {
        auto r = deps.paths.start_wasapi_capture(info.in_name, cfg.input_mode, std::move(capture), e->stop_flag);
        if (!r) return fail_with(std::move(r.error()));
        e->capture_thread = std::move(r->thread);
        info.in_desc = std::move(r->status_text);
        break;
    }
    case InputMode::Standard: {
        auto s = build_input_stream(ah, info.in_name, in_cfg, std::move(capture));
        if (!s) return fail_with(std::move(s.error()));
        e->streams.push_back(std::move(*s));
        break;
    }
    }

    for (auto& s : e->streams) {
        auto r = s->start();
        if (!r) return fail_with(std::move(r.error().with_context("starting audio stream")));
    }
    return e;
}

}  // namespace ombrix
