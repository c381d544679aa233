#include "app/engine_host.hpp"

#include <cctype>
#include <deque>
#include <utility>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "app/device_lists.hpp"
#include "engine/ns/dfn3/runtime.hpp"
#include "engine/ns/rnnoise.hpp"
#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {
namespace {

Result<TakeInfo> await_stop_answer(Receiver<Result<TakeInfo>>& answer, std::chrono::steady_clock::time_point deadline) {
    auto r = answer.recv_deadline(deadline);
    if (!r) return std::unexpected(err_recorder_not_responding(r.error()));
    return std::move(*r);
}

struct EnginePipelineRun final : PipelineRun {
    std::unique_ptr<Engine> engine;
    ~EnginePipelineRun() override { engine.reset(); }
};

Instant now_of(const EngineHost& h) { return h.services.now(); }

Result<NamedThread> spawn(const EngineHost& h, std::string name, std::function<void()> fn) {
    if (h.services.spawn_thread) return h.services.spawn_thread(std::move(name), std::move(fn));
    return NamedThread::spawn(std::move(name), std::move(fn));
}

TakeOutcome outcome_of(Result<TakeInfo> take) {
    return take ? TakeOutcome(std::move(*take)) : TakeOutcome(std::unexpected(take.error().describe()));
}

void hand_over_take(EngineHost& h, TakeOutcome outcome) {
    if (h.services.add_take) {
        h.services.add_take(std::move(outcome));
        return;
    }
    if (outcome) h.takes.push_back(*outcome);
    h.last_take = std::move(outcome);
}

bool listed(const std::vector<std::string>& l, const std::string& name) {
    for (const auto& n : l)
        if (n == name) return true;
    return false;
}

}  // namespace

EngineServices default_engine_services() {
    EngineServices s;
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.start_pipeline = &start_engine_pipeline;
    s.list_devices = &list_all_devices;
    s.create_cable = &audio::create_virtual_cable;
    return s;
}

EngineHost engine_host_new(Settings settings, EngineServices services) {
    EngineHost h;
    h.services = std::move(services);
    h.settings = std::move(settings);
    if (!h.services.now) h.services.now = [] { return std::chrono::steady_clock::now(); };
    h.params = std::make_shared<EngineParams>();
    const Instant t = h.services.now();
    h.heartbeat_at = t;
    h.failed_at = t;
    h.device_poll_at = t;
    return h;
}

const std::string& chosen_input_name(const Settings& s) {
    return s.input_mode == InputMode::Asio ? s.asio_device : s.input_device;
}

DeviceSnapshot engine_config_snapshot(const Settings& s) {
    return DeviceSnapshot{chosen_input_name(s), s.output_device, s.monitor_device, s.asio_buffer, s.input_mode};
}

DeviceSnapshot engine_config_snapshot(const EngineHost& h) { return engine_config_snapshot(h.settings); }

bool engine_running(const EngineHost& h) { return std::holds_alternative<engine_state::Running>(h.engine_state); }

bool noise_models_built_in() {
    return rnnoise::weights_available() && !dfn3::best_model_archive().empty() && !dfn3::fast_model_archive().empty();
}

const RecorderControl* running_recorder(const EngineHost& h) {
    const auto* r = std::get_if<engine_state::Running>(&h.engine_state);
    return r ? &r->recorder : nullptr;
}

EngineConfig engine_config_from_settings(const Settings& s, const EngineServices& services) {
    EngineConfig c;
    c.speech_feed = services.speech_feed;
    c.input_name = chosen_input_name(s);
    c.output_name = s.output_device;
    if (!s.monitor_device.empty()) c.monitor_name = s.monitor_device;
    if (s.input_mode == InputMode::Asio && s.asio_buffer != 0) c.asio_buffer = s.asio_buffer;
    c.ai_client = services.ai_client;
    c.cable_latency_ms = kCableLatencyMs;
    c.monitor_latency_ms = kMonitorLatencyMs;
    c.cable_exclusive = s.cable_exclusive;
    c.models_enabled = true;
    c.input_mode = s.input_mode;
    return c;
}

Result<std::unique_ptr<PipelineRun>> start_engine_pipeline(EngineConfig cfg, SharedParams params) {
    static const PipelineDeps deps = [] {
        PipelineDeps d = default_pipeline_deps();
        d.start_recorder = [] { return attach_recorder(); };
        return d;
    }();
    auto engine = start_pipeline(std::move(cfg), std::move(params), deps);
    if (!engine) return fail_with(std::move(engine.error()));
    auto run = std::make_unique<EnginePipelineRun>();
    run->info = (*engine)->info;
    run->status = (*engine)->status;
    if (auto rc = attached_recorder_control((*engine)->recorder.get())) run->recorder = std::move(*rc);
    run->engine = std::move(*engine);
    return std::unique_ptr<PipelineRun>(std::move(run));
}

void engine_owner_run(Sender<EngineStartResult> reply, EngineConfig cfg, Receiver<std::monostate> stop,
                      SharedParams params, PipelineStartFn start, const std::function<void()>& before_teardown) {
    auto run = start(std::move(cfg), std::move(params));
    if (!run) {
        (void)reply.try_send(std::unexpected(run.error().describe()));
        return;
    }
    // Nobody listening any more: the stop is already waiting, so the engine goes at once.
    (void)reply.try_send(EngineStartReply{(*run)->info, (*run)->status, (*run)->recorder});
    (void)stop.recv();
    before_teardown();
    run->reset();
}

namespace {

// One start as the owner thread receives it.
struct OwnerStart {
    Sender<EngineStartResult> reply;
    EngineConfig cfg;
    Receiver<std::monostate> stop;
    SharedParams params;
    PipelineStartFn start;
};

// A running take to finish; sent just before its engine's stop, so it is finished before the
// teardown lets the recorder go. With `answer` its Stop was sent already (by STOP) and only its
// answer is awaited, until `deadline`.
struct OwnerFinishTake {
    RecorderControl recorder;
    std::optional<Receiver<Result<TakeInfo>>> answer;
    std::chrono::steady_clock::time_point deadline{};
};

// An empty command ends the thread.
using OwnerCommand = std::optional<std::variant<OwnerStart, OwnerFinishTake>>;

}  // namespace

class EngineOwner {
public:
    Sender<OwnerCommand> commands;
    Receiver<TakeOutcome> takes;    // the takes it finished, for the window
    Receiver<std::monostate> done;  // disconnected once the thread body has returned
    NamedThread thread;
    bool ended = false;

    // Ends the thread; true when it did so within `limit`, which a take being finished extends
    // (up to the take stop's own bound).
    bool quit(std::chrono::milliseconds limit, const std::atomic<std::uint32_t>& finishing) {
        if (ended) return true;
        (void)commands.try_send(std::nullopt);
        using Clock = std::chrono::steady_clock;
        const auto begun = Clock::now();
        const auto hard_limit = begun + kTakeFinishBound + limit;
        auto until = begun + limit;
        for (;;) {
            const auto now = Clock::now();
            if (finishing.load(std::memory_order_acquire) > 0) until = std::max(until, now + limit);
            if (now >= until || now >= hard_limit) {
                thread.detach();
                ended = true;
                return false;
            }
            const auto slice = std::min<Clock::duration>(until - now, std::chrono::milliseconds(20));
            auto r = done.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                                       std::chrono::milliseconds(1));
            if (r || r.error() == RecvError::Disconnected) break;
        }
        if (thread.joinable()) thread.join();
        ended = true;
        return true;
    }
    ~EngineOwner() {
        std::atomic<std::uint32_t> none{0};
        (void)quit(std::chrono::hours(24), none);
    }
};

namespace {

struct OwnerLoop {
    Receiver<OwnerCommand> commands;
    Sender<TakeOutcome> takes;
    std::shared_ptr<std::atomic<std::uint32_t>> finishing;
    std::deque<OwnerCommand> later;  // commands taken early while a stop looked for its take

    void finish(OwnerFinishTake& f) {
        Result<TakeInfo> take = f.answer ? await_stop_answer(*f.answer, f.deadline) : stop_take_request(f.recorder);
        // The window may have gone already; the take's files are finished either way.
        (void)takes.try_send(outcome_of(std::move(take)));
        finishing->fetch_sub(1, std::memory_order_acq_rel);
    }

    // Finishes the takes queued with a stop, keeping every other command for later, in order.
    void finish_queued_takes() {
        for (;;) {
            auto c = commands.try_recv();
            if (!c) break;
            if (*c) {
                if (auto* f = std::get_if<OwnerFinishTake>(&**c)) {
                    finish(*f);
                    continue;
                }
            }
            later.push_back(std::move(*c));
        }
    }

    std::optional<OwnerCommand> next() {
        if (!later.empty()) {
            OwnerCommand c = std::move(later.front());
            later.pop_front();
            return c;
        }
        auto c = commands.recv();
        if (!c) return std::nullopt;
        return std::move(*c);
    }

    void run() {
        for (;;) {
            auto cmd = next();
            if (!cmd || !*cmd) break;
            if (auto* f = std::get_if<OwnerFinishTake>(&**cmd)) {
                finish(*f);
                continue;
            }
            OwnerStart& s = std::get<OwnerStart>(**cmd);
            // A start already stopped or replaced while it waited its turn never runs.
            auto early = s.stop.try_recv();
            if (early || early.error() == RecvError::Disconnected) continue;
            engine_owner_run(std::move(s.reply), std::move(s.cfg), std::move(s.stop), std::move(s.params),
                             std::move(s.start), [this] { finish_queued_takes(); });
        }
        // Takes queued behind the quit are still finished.
        finish_queued_takes();
        for (auto& c : later)
            if (c)
                if (auto* f = std::get_if<OwnerFinishTake>(&*c)) finish(*f);
    }
};

Result<std::shared_ptr<EngineOwner>> make_owner(const EngineHost& h) {
    auto [cmd_tx, cmd_rx] = channel_unbounded<OwnerCommand>();
    auto [take_tx, take_rx] = channel_unbounded<TakeOutcome>();
    auto [done_tx, done_rx] = channel_bounded<std::monostate>(1);
    auto loop = std::make_shared<OwnerLoop>();
    loop->commands = std::move(cmd_rx);
    loop->takes = std::move(take_tx);
    loop->finishing = h.takes_finishing;
    auto thread = spawn(h, "ombrix-engine-owner", [loop, done_tx = std::move(done_tx)]() mutable {
        loop->run();
        // `done` goes with the body, which tells the quit that the thread has finished.
        loop.reset();
        done_tx.reset();
    });
    if (!thread) return fail_with(std::move(thread.error()));
    auto owner = std::make_shared<EngineOwner>();
    owner->commands = std::move(cmd_tx);
    owner->takes = std::move(take_rx);
    owner->done = std::move(done_rx);
    owner->thread = std::move(*thread);
    return owner;
}

// Hands over the takes the owner thread has finished so far.
void collect_finished_takes(EngineHost& h) {
    if (!h.owner) return;
    while (auto t = h.owner->takes.try_recv()) hand_over_take(h, std::move(*t));
}

// The owner thread, made at the first need. False when it cannot be started (the text is logged).
bool ensure_owner(EngineHost& h, std::string* error) {
    if (h.owner && !h.owner->ended) return true;
    collect_finished_takes(h);
    auto owner = make_owner(h);
    if (!owner) {
        const std::string text = owner.error().with_context("spawn engine thread").describe();
        diag("engine", "{}", text);
        if (error) *error = text;
        return false;
    }
    h.owner = std::move(*owner);
    return true;
}

}  // namespace

void stop_take(EngineHost& h, const RecorderControl& rc, std::chrono::milliseconds wait) {
    if (h.take_stop) return;
    auto answer = send_take_stop(rc);
    if (!answer) {
        hand_over_take(h, std::unexpected(answer.error().describe()));
        return;
    }
    h.takes_finishing->fetch_add(1, std::memory_order_acq_rel);
    h.take_stop = TakeStop{rc, std::move(*answer), std::chrono::steady_clock::now() + wait};
}

bool take_stopping(const EngineHost& h) { return h.take_stop.has_value(); }

namespace {

// Hands over the answer to STOP; with `wait` it blocks for it until its deadline.
void land_take_stop(EngineHost& h, bool wait) {
    if (!h.take_stop) return;
    TakeStop& ts = *h.take_stop;
    std::optional<Result<TakeInfo>> take;
    if (wait) {
        take = await_stop_answer(ts.answer, ts.deadline);
    } else if (auto r = ts.answer.try_recv()) {
        take = std::move(*r);
    } else if (r.error() == RecvError::Disconnected) {
        take = std::unexpected(err_recorder_not_responding(r.error()));
    } else if (std::chrono::steady_clock::now() >= ts.deadline) {
        take = std::unexpected(err_recorder_not_responding(RecvError::Timeout));
    }
    if (!take) return;
    h.take_stop.reset();
    h.takes_finishing->fetch_sub(1, std::memory_order_acq_rel);
    hand_over_take(h, outcome_of(std::move(*take)));
}

}  // namespace

void collect_stopped_take(EngineHost& h) { land_take_stop(h, false); }

bool quit_engine(EngineHost& h, std::chrono::milliseconds limit) {
    stop_engine(h);
    // Left here only when the owner thread could not take it: the quit waits for it itself.
    land_take_stop(h, true);
    if (!h.owner) return true;
    const bool ended = h.owner->quit(limit, *h.takes_finishing);
    collect_finished_takes(h);
    h.owner.reset();
    return ended;
}

void stop_engine(EngineHost& h) {
    h.reconnect_armed = false;
    collect_stopped_take(h);
    if (h.take_stop) {
        // STOP's answer is still to come: the owner awaits it before the teardown, and no second
        // Stop is sent (its "not recording" would replace the take).
        if (ensure_owner(h, nullptr)) {
            TakeStop ts = std::move(*h.take_stop);
            h.take_stop.reset();
            (void)h.owner->commands.try_send(
                OwnerCommand{OwnerFinishTake{std::move(ts.recorder), std::move(ts.answer), ts.deadline}});
        }
    } else if (const RecorderControl* rc = running_recorder(h);
        rc && rc->take_running && rc->take_running->load(std::memory_order_acquire)) {
        // The owner thread finishes the take, off the window thread, before the engine goes.
        std::string error;
        if (ensure_owner(h, &error)) {
            h.takes_finishing->fetch_add(1, std::memory_order_acq_rel);
            (void)h.owner->commands.try_send(OwnerCommand{OwnerFinishTake{*rc, std::nullopt, {}}});
        } else {
            hand_over_take(h, std::unexpected(std::move(error)));
        }
    }
    EngineState old = std::exchange(h.engine_state, engine_state::Idle{});
    if (auto* st = std::get_if<engine_state::Starting>(&old)) {
        (void)st->stop.try_send(std::monostate{});
    } else if (auto* run = std::get_if<engine_state::Running>(&old)) {
        (void)run->stop.try_send(std::monostate{});
    }
    // `old` goes here: the window's channel ends and shared references only.
}

void restart_engine(EngineHost& h) {
    stop_engine(h);
    h.heartbeat = 0;
    h.heartbeat_at = now_of(h);
    EngineConfig cfg = engine_config_from_settings(h.settings, h.services);
    SharedParams params = h.params;
    auto [reply_tx, reply_rx] = channel_bounded<EngineStartResult>(1);
    auto [stop_tx, stop_rx] = channel_bounded<std::monostate>(1);
    if (std::string error; !ensure_owner(h, &error)) {
        // Shown like a failed start rather than ending the program, which would lose what is unsaved.
        h.engine_state = engine_state::Failed{std::move(error)};
        return;
    }
    (void)h.owner->commands.try_send(OwnerCommand{
        OwnerStart{std::move(reply_tx), std::move(cfg), std::move(stop_rx), std::move(params), h.services.start_pipeline}});
    h.engine_state = engine_state::Starting{std::move(stop_tx), std::move(reply_rx)};
}

void restart_on_device_change(EngineHost& h) {
    const auto* r = std::get_if<engine_state::Running>(&h.engine_state);
    if (!r) return;
    const Settings& s = h.settings;
    if (engine_config_snapshot(s) == r->devices) return;
    if (chosen_input_name(s).empty() || s.output_device.empty()) return;
    restart_engine(h);
}

void supervise_engine(EngineHost& h) {
    const Settings& s = h.settings;
    collect_finished_takes(h);
    collect_stopped_take(h);
    // Poll result. A poll that ended without lists (nothing listed, or the thread never ran)
    // frees the slot too, so the next poll starts on time instead of never.
    if (h.device_poll) {
        auto got = h.device_poll->try_recv();
        if (got) {
            h.device_poll.reset();
            h.device_lists_at = h.device_poll_at;
            apply_device_lists(h, std::move(*got), true);
        } else if (got.error() == RecvError::Disconnected) {
            h.device_poll.reset();
        }
    }

    // Poll start.
    if (!h.device_poll && now_of(h) - h.device_poll_at >= kDevicePollInterval) {
        h.device_poll_at = now_of(h);
        auto [tx, rx] = channel_bounded<DeviceLists>(1);
        h.device_poll = std::move(rx);
        // A cable the program made goes with a restart of the sound server: the poll makes it again.
        std::function<Status()> remake = h.cable_made ? h.services.create_cable : std::function<Status()>{};
        auto poll = spawn(h, "ombrix-dev-poll",
                          [tx = std::move(tx), list = h.services.list_devices, remake = std::move(remake)]() mutable {
                              device_poll_thread_main(std::move(tx), list, remake);
                          });
        if (poll) poll->detach();
    }

    // Start reply.
    if (auto* st = std::get_if<engine_state::Starting>(&h.engine_state)) {
        auto got = st->result.try_recv();
        if (got) {
            if (got->has_value()) {
                EngineStartReply rep = std::move(**got);
                h.heartbeat = 0;
                h.heartbeat_at = now_of(h);
                h.reconnect_armed = false;
                engine_state::Running run{std::move(rep.recorder), std::move(st->stop), std::move(rep.info),
                                          engine_config_snapshot(s), std::move(rep.status)};
                h.engine_state = std::move(run);
            } else if (h.reconnect_armed) {
                // An automatic start that failed: the supervision tries again on the next lists.
                h.engine_state = engine_state::Failed{fmt::format("{} — waiting to reconnect...", got->error())};
                h.failed_at = now_of(h);
            } else {
                std::string text = std::move(got->error());
                h.engine_state = engine_state::Failed{std::move(text)};
            }
        }
    }

    // Running checks.
    if (const auto* run = std::get_if<engine_state::Running>(&h.engine_state)) {
        std::optional<std::string> error = run->status ? run->status->error_text() : std::nullopt;
        if (run->status) {
            const std::uint64_t beats = run->status->in_callbacks.load(std::memory_order_relaxed);
            if (beats != h.heartbeat) {
                h.heartbeat = beats;
                h.heartbeat_at = now_of(h);
            }
        }
        std::optional<std::string> message;
        if (error)
            message = fmt::format("{} — waiting to reconnect...", *error);
        else if (now_of(h) - h.heartbeat_at >= kHeartbeatTimeout)
            message = "Device disconnected — waiting to reconnect...";
        if (message) {
            stop_engine(h);
            h.engine_state = engine_state::Failed{std::move(*message)};
            h.reconnect_armed = true;
            h.failed_at = now_of(h);
        }
    }

    // Reconnection: every 2 s, on lists listed after the failure or the last attempt (older ones
    // may still show a device that has gone), until the engine runs or the user stops it.
    if (h.reconnect_armed && std::holds_alternative<engine_state::Failed>(h.engine_state) &&
        now_of(h) - h.failed_at >= kReconnectDelay && h.device_lists_at && *h.device_lists_at >= h.failed_at &&
        waiting_for_devices_text(h).empty()) {
        h.failed_at = now_of(h);
        restart_engine(h);
        h.reconnect_armed = true;  // kept through the start: a failed one is tried again
    }
}

std::string waiting_for_devices_text(const EngineHost& h) {
    const Settings& s = h.settings;
    const bool asio = s.input_mode == InputMode::Asio;
    const std::string& input = chosen_input_name(s);
    const auto& inputs = asio ? h.device_lists.asio_list : h.device_lists.input_list;
    const bool answered = h.device_lists.server_answered;
    std::vector<std::string> parts;
    // The output is always the sound server's, whatever the input mode.
    if (!answered) parts.push_back("the sound server is not running");
    if (input.empty())
        parts.push_back(asio ? "no driver chosen" : "no microphone found");
    else if ((asio || answered) && !listed(inputs, input))
        parts.push_back(fmt::format("\"{}\" not connected", input));
    if (answered && s.output_device.empty())
        parts.push_back("no output for the cable: create the virtual cable or choose an output");
    else if (answered && !listed(h.device_lists.output_list, s.output_device))
        parts.push_back(fmt::format("\"{}\" not connected", s.output_device));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

void start_at_launch(EngineHost& h) {
    if (!h.settings.start_on_launch) return;
    const std::string waiting = waiting_for_devices_text(h);
    if (waiting.empty()) {
        restart_engine(h);
        return;
    }
    h.engine_state = engine_state::Failed{fmt::format("{} — waiting...", waiting)};
    h.reconnect_armed = true;
    h.failed_at = now_of(h);
}

}  // namespace ombrix
