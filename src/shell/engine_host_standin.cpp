// Stand-in engine host; see the header.
#include "shell/engine_host_standin.hpp"

#include <cstdio>

namespace ombrix {

// The input name depends on the mode: in Asio mode it is the stored driver, otherwise the stored
// input device. supervise_engine keeps the result in Running, as a record of the choices the
// engine came up with.
DeviceSnapshot engine_config_snapshot(const EngineHost& h) {
    const Settings& s = h.settings;
    return DeviceSnapshot{s.input_mode == InputMode::Asio ? s.asio_device : s.input_device, s.output_device,
                          s.monitor_device, s.asio_buffer, s.input_mode};
}

// Can be called in any state. A running take is finished first, while Running still holds its
// recorder. Only then is the state replaced, which drops that recorder.
void stop_engine(EngineHost& h) {
    h.reconnect_armed = false;
    if (auto* r = std::get_if<engine_state::Running>(&h.engine_state);
        r && r->recorder.take_running && r->recorder.take_running->load()) {
        auto take = stop_take_request(r->recorder);
        if (take) {
            // The copy into the list has to come before the move into last_take, which empties the
            // source.
            h.takes.push_back(*take);
            h.last_take = std::move(*take);
        } else {
            h.last_take = std::unexpected(take.error().describe());
        }
    }
    // The host is Idle before the stop message goes out. The old state lives on in a local, so its
    // sender is still there to be used. A message that cannot be queued is ignored.
    EngineState old = std::exchange(h.engine_state, engine_state::Idle{});
    if (auto* s = std::get_if<engine_state::Starting>(&old)) (void)s->stop.try_send(std::monostate{});
    if (auto* r = std::get_if<engine_state::Running>(&old)) (void)r->stop.try_send(std::monostate{});
}

void restart_engine(EngineHost& h) {
    stop_engine(h);
    h.heartbeat = 0;
    h.heartbeat_at = EngineHost::Clock::now();
    auto [stop_tx, stop_rx] = channel_bounded<std::monostate>(1);
    // With room for one message, the answer can be queued before anyone reads it. The next
    // supervise_engine call takes it and turns Starting into Failed.
    auto [result_tx, result_rx] = channel_bounded<EngineStartResult>(1);
    // No pipeline to build yet: the start answers at once with its failure.
    (void)result_tx.try_send(std::unexpected(std::string(kEngineNotAssembled)));
    h.engine_state = engine_state::Starting{std::move(stop_tx), std::move(result_rx)};
}

void supervise_engine(EngineHost& h) {
    using Clock = EngineHost::Clock;
    if (auto* s = std::get_if<engine_state::Starting>(&h.engine_state)) {
        // Does not wait: while no answer is there, the state stays Starting and the next call asks
        // again.
        auto got = s->result.try_recv();
        if (got) {
            if (*got) {
                auto reply = std::move(**got);
                // s points into the state being replaced. The new Running is built completely,
                // with the stop sender moved out of s, before the assignment destroys Starting.
                h.engine_state = engine_state::Running{std::move(reply.recorder), std::move(s->stop), std::move(reply.info),
                                                       engine_config_snapshot(h), std::move(reply.status)};
                h.heartbeat_at = Clock::now();
            } else {
                h.engine_state = engine_state::Failed{got->error()};
            }
        } else if (got.error() == RecvError::Disconnected) {
            h.engine_state = engine_state::Failed{"the engine ended without answering"};
        }
        return;
    }
    if (auto* r = std::get_if<engine_state::Running>(&h.engine_state); r && r->status) {
        const auto now = Clock::now();
        const std::uint64_t beats = r->status->in_callbacks.load(std::memory_order_relaxed);
        // Any change of the count is a sign of life, so the restart at zero needs no special case.
        if (beats != h.heartbeat) {
            h.heartbeat = beats;
            h.heartbeat_at = now;
        }
        std::optional<std::string> why;
        // A reported error wins over silence. Without one, a count that last changed at 10 s fails
        // the engine from 13 s on.
        if (auto text = r->status->error_text()) why = *text + " \u2014 waiting to reconnect...";
        else if (now - h.heartbeat_at >= std::chrono::seconds(3)) why = "Device disconnected \u2014 waiting to reconnect...";
        if (why) {
            // stop_engine leaves Idle and disarms the reconnect, so the failure and the arming
            // must follow it. r is dangling from here on.
            stop_engine(h);
            h.engine_state = engine_state::Failed{*why};
            h.failed_at = now;
            h.reconnect_armed = true;
        }
    }
}

void refresh_devices(EngineHost& h) {
    // No device layer behind the stand-in: empty lists, and the stored choice is left alone
    // rather than cleared against lists that cannot be read.
    h.device_lists = DeviceLists{};
}

bool engine_running(const EngineHost& h) { return std::holds_alternative<engine_state::Running>(h.engine_state); }

// The pointer leads into the state variant, so it is good only until the engine state next
// changes.
const RecorderControl* running_recorder(const EngineHost& h) {
    auto* r = std::get_if<engine_state::Running>(&h.engine_state);
    return r ? &r->recorder : nullptr;
}

int run_devices_command() {
    std::puts("Input devices:");
    std::puts("Output devices:");
    std::puts("ASIO drivers:");
    std::printf("(%.*s: no devices are listed)\n", int(kEngineNotAssembled.size()), kEngineNotAssembled.data());
    return 0;
}

}  // namespace ombrix
