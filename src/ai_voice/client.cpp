/*
 * Talks to the voice worker process from a single thread, which sends one request at a time over
 * the worker's pipes and waits for its reply. Other threads reach it through a bounded command
 * queue, the client's audio_in and audio_out queues and a shared status cell. The loaded flag is
 * raised once the worker has accepted a model and lowered on a new load, a failure or a shut-down.
 * The stop flag ends the thread, and it has to be joined before the client is deleted, because it
 * works on plain references.
 */
#include "ai_voice/client.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "ai_voice/protocol.hpp"
#include "ai_voice/worker.hpp"
#include "studio/document/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ombrix {
namespace {

// The longest work_pass waits for audio before run looks at the commands again. kCommandWait is
// the matching wait while no model is loaded, and kPollStep the pause between two looks at the
// audio queue.
constexpr auto kBlockWait = 20ms;
constexpr auto kCommandWait = 50ms;
constexpr auto kPollStep = 1ms;
// Both together stay well inside the program's quit watchdog, so a hung worker is always
// ended before the process is.
constexpr auto kQuitGrace = 250ms;  // for a worker to leave by itself after Quit
constexpr auto kTermGrace = 150ms;  // from SIGTERM to SIGKILL

// The worker of the program's client while it is unreaped (a reaped pid could be reused).
std::atomic<pid_t> g_live_worker{-1};

// Lives on the client thread from start to end. The worker handle and the last sent values are
// touched only there and need no lock; c_ and ctl_ are shared with other threads and must outlive
// run.
class ClientLoop {
public:
    ClientLoop(RvcClient& c, RvcControl& ctl, Receiver<RvcCommand> cmds)
        : c_(c), ctl_(ctl), cmds_(std::move(cmds)) {}

    // Each turn looks at the stop flag first, then takes waiting commands one by one before any
    // audio, so a new load goes ahead of blocks already queued. Every way out passes through
    // shut_down.
    void run() {
        for (;;) {
            if (stopping()) return shut_down();
            if (auto cmd = cmds_.try_recv()) {
                if (!handle(*cmd)) return shut_down();
                continue;
            }
            if (c_.loaded.load(std::memory_order_acquire) && worker_) {
                work_pass();
            } else {
                // Blocks that arrive with no model loaded are thrown away, so the next model does
                // not start on stale audio.
                RvcBlock drop;
                while (c_.audio_in.try_pop(drop)) {
                }
                if (auto cmd = cmds_.recv_timeout(kCommandWait)) {
                    if (!handle(*cmd)) return shut_down();
                }
            }
        }
    }

private:
    bool stopping() const { return ctl_.stop.load(std::memory_order_acquire); }

    // False for Shutdown.
    bool handle(RvcCommand& cmd) {
        if (std::holds_alternative<RvcShutdown>(cmd)) return false;
        load(std::get<RvcLoad>(cmd));
        return true;
    }

    // Lowers loaded first, then reuses the running worker or starts one. A broken pipe or an
    // unexpected reply ends the worker, and the next load starts a fresh one; a refusal by the
    // worker itself leaves it running.
    void load(const RvcLoad& req) {
        c_.loaded.store(false, std::memory_order_release);
        if (!worker_) {
            worker_ = spawn_rvc_worker(ctl_.status, ctl_.ai_voice);
            if (!worker_) return;
            // Makes the pid visible to rvc_kill_worker_now, which may run on any thread.
            g_live_worker.store(worker_->child.pid(), std::memory_order_release);
        }
        RvcPipeSink sink(worker_->child.in());
        if (!write_rvc_packet(sink, RvcType::Load, rvc_load_text(req.model_path, req.index_path))) {
            end_worker();
            ctl_.status->set(RvcError{"Worker pipe broken during load"});
            return;
        }
        RvcPipeSource source(worker_->child.out(), ctl_.stop);
        auto reply = read_rvc_packet(source);
        if (!reply) {
            // On a stop the worker is left in place, so that shut_down can still send it Quit.
            if (stopping()) return;
            end_worker();
            ctl_.status->set(RvcError{"Worker read failed: " + reply.error().describe()});
            return;
        }
        if (reply->type != static_cast<std::uint32_t>(RvcType::Load)) {
            // The conversation is out of step: start over with a fresh worker on the next load.
            end_worker();
            ctl_.status->set(RvcError{fmt::format("Worker answered the load with packet type {}", reply->type)});
            return;
        }
        // A non-zero extra means the worker refused the model, and the payload is its message. The
        // bytes come from another process, so invalid UTF-8 is replaced before display.
        if (reply->extra != 0) {
            ctl_.status->set(RvcError{reader::utf8_lossy(std::string_view(reply->payload.data(), reply->payload.size()))});
            return;
        }
        loaded_model_ = req.name;
        // Forces the four values to be sent again before the first block for this model, even if
        // none has changed.
        sent_.fill(NAN);
        c_.loaded.store(true, std::memory_order_release);
        ctl_.status->set(RvcReady{"", req.name, 0.0f});
    }

    // Sends the conversion values if they changed, waits up to 20 ms for one block, sends it and
    // reads its reply. Nothing else is sent before that reply, which is how an answer is matched
    // to its block.
    void work_pass() {
        // Read once, so the comparison, the packet and the remembered copy all use the same values
        // even if a control moves meanwhile.
        const std::array<float, 4> now{c_.pitch_st.load(), c_.index_rate.load(), c_.chunk_ms.load(),
                                       c_.protect.load()};
        bool changed = false;
        for (std::size_t i = 0; i < 4; ++i)
            if (!(now[i] == sent_[i])) changed = true;  // NaN never equals: counts as never sent
        if (changed && worker_->child.in().is_open()) {
            const auto payload = rvc_params_payload({now[0], now[1], now[2], now[3]});
            RvcPipeSink sink(worker_->child.in());
            // Remembered only after a successful write, so values that failed to go out are tried
            // again on the next pass.
            if (write_rvc_packet(sink, RvcType::Params, std::string_view(payload.data(), payload.size()))) sent_ = now;
        }

        RvcBlock block;
        const auto deadline = std::chrono::steady_clock::now() + kBlockWait;
        bool got = false;
        while (!(got = c_.audio_in.try_pop(block))) {
            if (stopping() || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(kPollStep);
        }
        if (!worker_->child.in().is_open() || !worker_->child.out().is_open()) {
            // Destroys the worker, so its pipes must not be used after this line.
            forget_worker();
            c_.loaded.store(false, std::memory_order_release);
            return;
        }
        RvcPipeSink sink(worker_->child.in());
        if (auto s = write_rvc_packet(sink, RvcType::Audio,
                                      std::string_view(reinterpret_cast<const char*>(block.data()), kRvcAudioBytes));
            !s) {
            return lost_during_audio(s.error());
        }
        RvcPipeSource source(worker_->child.out(), ctl_.stop);
        auto reply = read_rvc_packet(source);
        if (!reply) return lost_during_audio(reply.error());
        RvcBlock wet;
        // A reply that does not yield a block of samples is skipped, and the worker is kept.
        if (!rvc_audio_reply_samples(*reply, wet)) return;
        c_.audio_out.try_push(wet);
        if (reply->extra != 0) {
            // The worker reports its time in microseconds: 12500 becomes 12.5 ms.
            const float ms = static_cast<float>(reply->extra) / 1000.0f;
            ctl_.status->with([&](RvcStatus& st) {
                // Only a Ready status takes the time. Another thread may have set Loading or an
                // error since, and that must stay.
                if (auto* r = std::get_if<RvcReady>(&st)) r->worker_ms = ms;
            });
        }
    }

    // The worker is given up and the processing thread passes dry audio; the status says why,
    // so a dead worker does not go on showing as ready.
    void lost_during_audio(const Error& e) {
        c_.loaded.store(false, std::memory_order_release);
        if (stopping()) return;  // the shut-down still says Quit to it before ending it
        end_worker();
        ctl_.status->set(RvcError{"Worker stopped during audio: " + e.describe()});
    }

    // Closing the input first gives the worker an end of input before the signals come. Does
    // nothing when there is no worker.
    void end_worker() {
        if (!worker_) return;
        worker_->child.in().close();
        (void)worker_->child.terminate(kTermGrace);
        forget_worker();
    }

    // Drops the worker (its handle kills and reaps one still running).
    void forget_worker() {
        // The pid is copied before the reset destroys the handle. The exchange then clears the
        // global only if it still holds this very pid, so it cannot erase another worker's.
        const pid_t pid = worker_->child.pid();
        worker_.reset();
        pid_t live = pid;
        g_live_worker.compare_exchange_strong(live, -1, std::memory_order_acq_rel);
    }

    // Keeps a fixed order: mark as not loaded, send Quit, close the input, wait for the worker to
    // leave, and only then force it.
    void shut_down() {
        c_.loaded.store(false, std::memory_order_release);
        if (!worker_) return;
        auto& in = worker_->child.in();
        if (in.is_open()) {
            // A worker that no longer reads could leave the pipe full: never block on this write.
            const int fl = ::fcntl(in.fd(), F_GETFL);
            if (fl >= 0) (void)::fcntl(in.fd(), F_SETFL, fl | O_NONBLOCK);
            RvcPipeSink sink(in);
            (void)write_rvc_packet(sink, RvcType::Quit, {});
            in.close();
        }
        auto done = worker_->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitGrace));
        // Taken when the wait failed as well as when it ran out with the worker still alive.
        if (!done || !*done) (void)worker_->child.terminate(kTermGrace);
        forget_worker();
    }

    RvcClient& c_;
    RvcControl& ctl_;
    Receiver<RvcCommand> cmds_;
    std::optional<RvcWorker> worker_;
    // NaN compares unequal even to itself, so the first work_pass sees every value as changed.
    std::array<float, 4> sent_{NAN, NAN, NAN, NAN};
    std::string loaded_model_;
};

// Runs when the last holder lets go of the client.
void drop_rvc_client(RvcClient* c) {
    shut_down_rvc_client(*c);
    delete c;
}

}  // namespace

void rvc_kill_worker_now() {
    // The check for a positive pid is vital: the idle value is -1, and kill with -1 signals every
    // process the user is allowed to signal.
    if (const pid_t pid = g_live_worker.load(std::memory_order_acquire); pid > 0) ::kill(pid, SIGKILL);
}

void begin_rvc_shut_down(RvcClient& c) {
    auto ctl = c.control;
    if (!ctl) return;
    c.loaded.store(false, std::memory_order_release);
    // The exchange lets only the first caller queue the command. The command merely wakes a
    // waiting thread sooner; the flag alone is enough to stop it.
    if (!ctl->stop.exchange(true, std::memory_order_acq_rel)) (void)ctl->commands.try_send(RvcShutdown{});
}

void shut_down_rvc_client(RvcClient& c) {
    auto ctl = c.control;
    if (!ctl) return;
    begin_rvc_shut_down(c);
    // With two callers at once, the second waits here until the first has joined, then finds the
    // thread no longer joinable. The same test covers a thread that never started.
    std::lock_guard lk(ctl->join_mu);
    if (ctl->thread.joinable()) ctl->thread.join();
}

SharedRvcClient start_rvc_client_in(const fs::path& ai_voice) {
    // Without this, writing to a worker that has died would raise SIGPIPE and end the whole
    // program instead of returning an error.
    process::ignore_sigpipe();
    SharedRvcClient c(new RvcClient(), drop_rvc_client);
    auto ctl = std::make_shared<RvcControl>();
    ctl->ai_voice = ai_voice;
    ctl->status = std::make_shared<RvcStatusCell>(rvc_installed_in(ai_voice) ? RvcStatus{RvcIdle{}}
                                                                            : RvcStatus{RvcNotInstalled{}});
    auto [tx, rx] = channel_bounded<RvcCommand>(kRvcCommandQueue);
    ctl->commands = std::move(tx);
    c->control = ctl;
    // The thread holds plain references: the release joins it before either goes away.
    RvcClient* raw = c.get();
    auto t = NamedThread::spawn("ombrix-rvc-io", [raw, ctl = ctl.get(), rx = std::make_shared<Receiver<RvcCommand>>(
                                                                            std::move(rx))]() mutable {
        ClientLoop(*raw, *ctl, std::move(*rx)).run();
    });
    if (t) ctl->thread = std::move(*t);
    return c;
}

SharedRvcClient start_rvc_client() { return start_rvc_client_in(ai_voice_dir()); }

void load_voice_model(const SharedRvcClient& client, const VoiceModel& model) {
    if (!client || !client->control) return;
    auto& ctl = *client->control;
    if (!rvc_installed_in(ctl.ai_voice)) {
        ctl.status->set(RvcNotInstalled{});
        return;
    }
    // Set before the command is queued. The other way round, the client thread could already have
    // reported Ready or an error, and this would overwrite it.
    ctl.status->set(RvcLoading{model.name});
    (void)ctl.commands.try_send(RvcLoad{model.path, model.index_path, model.name});
}

// Looks at the disk again on each call while the status is NotInstalled, so a finished set-up
// shows without a restart. A missing client reads as Idle.
RvcStatus rvc_status_snapshot(const SharedRvcClient& client) {
    if (!client || !client->control) return RvcIdle{};
    auto& ctl = *client->control;
    return ctl.status->with([&](RvcStatus& st) -> RvcStatus {
        if (std::holds_alternative<RvcNotInstalled>(st) && rvc_installed_in(ctl.ai_voice)) st = RvcIdle{};
        return st;
    });
}

void rvc_report_error(const SharedRvcClient& client, std::string text) {
    if (client && client->control) client->control->status->set(RvcError{std::move(text)});
}

RvcStatusLine rvc_status_line(const RvcStatus& s) {
    return std::visit(
        [](const auto& v) -> RvcStatusLine {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RvcNotInstalled>) {
                return {"SETUP NEEDED", RvcStatusTone::Amber};
            } else if constexpr (std::is_same_v<T, RvcIdle>) {
                return {"IDLE", RvcStatusTone::Muted};
            } else if constexpr (std::is_same_v<T, RvcLoading>) {
                return {fmt::format("LOADING {}...", v.model), RvcStatusTone::Amber};
            } else if constexpr (std::is_same_v<T, RvcReady>) {
                // Only a device the program knows is named; otherwise the loaded model stands there.
                const std::string& label = v.device.empty() ? v.model : v.device;
                // A fresh Ready status carries 0 ms, so the time stays hidden until a reply has
                // reported one; 12.4 then shows as 12ms.
                if (v.worker_ms > 0.1f) return {fmt::format("READY · {} · {:.0f}ms", label, v.worker_ms), RvcStatusTone::Teal};
                return {fmt::format("READY · {}", label), RvcStatusTone::Teal};
            } else {
                return {fmt::format("ERR: {}", v.text), RvcStatusTone::Accent};
            }
        },
        s);
}

}  // namespace ombrix
