#pragma once
// The AI voice client: the thread "ombrix-rvc-io" that starts the worker on demand, loads models
// into it, keeps it supplied with the four conversion values and carries blocks between the
// processing thread and the worker. The processing thread's side (rvc_process_block and the
// lock-free cells) lives with the engine; this is the rest.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ai_voice/folders.hpp"
#include "ai_voice/status.hpp"
#include "common/channel.hpp"
#include "common/thread.hpp"
#include "engine/processing/rvc_client.hpp"

namespace ombrix {

struct RvcLoad {
    std::filesystem::path model_path;
    std::optional<std::filesystem::path> index_path;
    std::string name;
};
struct RvcShutdown {};
using RvcCommand = std::variant<RvcLoad, RvcShutdown>;

inline constexpr std::size_t kRvcCommandQueue = 16;

struct RvcControl {
    std::filesystem::path ai_voice;  // where the worker and the engine files are looked up
    SharedRvcStatus status;
    Sender<RvcCommand> commands;
    // Set by the release: the client thread sees it on every pass and inside every wait for the
    // worker, so a full command queue or a hung worker cannot hold up the exit.
    std::atomic<bool> stop{false};
    std::mutex join_mu;  // the explicit shut-down and the last release may meet
    NamedThread thread;
};

// Builds the client and starts its thread. The last holder's release shuts it down: Quit to the
// worker, a short grace period, then the worker is ended; it returns within about a second.
[[nodiscard]] SharedRvcClient start_rvc_client();
[[nodiscard]] SharedRvcClient start_rvc_client_in(const std::filesystem::path& ai_voice);

// Starts ending the client thread and the worker without waiting: the worker is told Quit and
// given its grace while the caller tears down other things.
void begin_rvc_shut_down(RvcClient& client);
// Ends the client thread and the worker now (idempotent), whoever else still holds a share: the
// application calls it on its way out, so the worker never outlives the program.
void shut_down_rvc_client(RvcClient& client);

// Kills the running worker at once, from any thread: for the quit watchdog on its way to ending
// the process, so even a shut-down cut short leaves no worker behind.
void rvc_kill_worker_now();

// Asks for the model to be loaded (without waiting); NotInstalled when the engine files are missing.
void load_voice_model(const SharedRvcClient& client, const VoiceModel& model);
// A copy of the status; NotInstalled turns into Idle once the engine files are there.
[[nodiscard]] RvcStatus rvc_status_snapshot(const SharedRvcClient& client);

// Shows a failure that happened outside the worker (a set-up that cannot start) as the status.
void rvc_report_error(const SharedRvcClient& client, std::string text);

// The header's status text and its palette role.
enum class RvcStatusTone { Amber, Muted, Teal, Accent };
struct RvcStatusLine {
    std::string text;
    RvcStatusTone tone;
};
[[nodiscard]] RvcStatusLine rvc_status_line(const RvcStatus& s);

}  // namespace ombrix
