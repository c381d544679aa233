#pragma once
// The engine's part of the application state: the live Settings, the parameter block,
// EngineState, the device lists and the supervision's clocks and flags, as one record that the
// application record owns. Everything here runs on the window thread and never waits on audio;
// a running take is finished on the engine owner thread, before its engine's teardown, and the
// answer to a STOP is awaited frame by frame.
//
// The application: at start-up fills `params` from `settings`, calls refresh_devices once, and
// restart_engine when the engine should start at launch; each frame supervise_engine, and in
// visible frames restart_on_device_change after copying Settings into `params`; stop_engine then
// quit_engine on quit, first thing when it is torn down (destroying a Running host without it lets the
// engine go; a running take's file is still finished, but its record is dropped).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/params.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "engine/processing/rvc_client.hpp"
#include "engine/processing/speech_feed.hpp"
#include "engine/status.hpp"
#include "settings/config.hpp"
#include "settings/settings.hpp"
#include "studio/recorder/recorder.hpp"

namespace ombrix {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kHeartbeatTimeout{3};
inline constexpr std::chrono::seconds kReconnectDelay{2};
inline constexpr std::chrono::seconds kDevicePollInterval{2};
// How long a quit waits at most for a take being finished (the take stop's own bound).
inline constexpr std::chrono::seconds kTakeFinishBound{30};

// The three name lists of one device poll, and the application's current lists, with what the
// sound server says beside the names (lists made by hand leave those at their defaults).
struct DeviceLists {
    DeviceLists() = default;
    DeviceLists(std::vector<std::string> inputs, std::vector<std::string> outputs, std::vector<std::string> drivers = {})
        : input_list(std::move(inputs)), output_list(std::move(outputs)), asio_list(std::move(drivers)) {}
    // The answer of a poll while the sound server cannot be reached.
    static DeviceLists no_server() {
        DeviceLists l;
        l.server_answered = false;
        return l;
    }
    // Adds what the server says beside the names.
    DeviceLists with_server(std::vector<std::string> monitors, std::string default_in, std::string default_out) && {
        monitor_inputs = std::move(monitors);
        default_input = std::move(default_in);
        default_output = std::move(default_out);
        return std::move(*this);
    }

    std::vector<std::string> input_list;
    std::vector<std::string> output_list;
    std::vector<std::string> asio_list;
    std::vector<std::string> monitor_inputs;  // inputs that record an output ("Monitor of ...")
    std::string default_input;                // the server's default source, by name
    std::string default_output;               // the server's default sink, by name
    bool server_answered = true;              // false: the sound server could not be reached
};

// The device choice a running engine was started for; a change restarts it.
struct DeviceSnapshot {
    std::string input_name;  // the driver name in Asio mode
    std::string output_name;
    std::string monitor_name;  // empty: none
    std::uint32_t asio_buffer = 0;
    InputMode input_mode = InputMode::LowLatency;
    bool operator==(const DeviceSnapshot&) const = default;
};

// The owner thread's success reply.
struct EngineStartReply {
    EngineInfo info;
    SharedStatus status;
    RecorderControl recorder;
};
// The success reply, or the failed start's text (its causes joined by ": ").
using EngineStartResult = std::expected<EngineStartReply, std::string>;

// A started pipeline as the owner thread holds it; destroying it tears the engine down.
struct PipelineRun {
    virtual ~PipelineRun() = default;
    EngineInfo info;
    SharedStatus status;
    RecorderControl recorder;
};
using PipelineStartFn = std::function<Result<std::unique_ptr<PipelineRun>>(EngineConfig, SharedParams)>;

namespace engine_state {
struct Idle {};
struct Starting {
    Sender<std::monostate> stop;
    Receiver<EngineStartResult> result;
};
struct Running {
    RecorderControl recorder;
    Sender<std::monostate> stop;
    EngineInfo info;
    DeviceSnapshot devices;  // taken when the start reply arrived
    SharedStatus status;
};
struct Failed {
    std::string message;
};
}  // namespace engine_state

using EngineState = std::variant<engine_state::Idle, engine_state::Starting, engine_state::Running, engine_state::Failed>;

// A take finished by an engine stop: its record, or why it could not be stopped.
using TakeOutcome = std::expected<TakeInfo, std::string>;

// A take stopped by hand whose Stop the recorder has not answered yet.
struct TakeStop {
    RecorderControl recorder;
    Receiver<Result<TakeInfo>> answer;
    std::chrono::steady_clock::time_point deadline;  // real time, as the recorder's own work
};

// What the host calls out to. The program's own are the defaults; tests put in their own clock,
// pipeline and device lists.
struct EngineServices {
    std::function<Instant()> now;
    PipelineStartFn start_pipeline;
    // Inputs, outputs and driver names. Also called on the poll thread, so it shares nothing.
    std::function<DeviceLists()> list_devices;
    SpeechSender speech_feed;   // every start gets a clone
    SharedRvcClient ai_client;  // every start gets a reference
    // Receives each take a stop finished; without it the take goes to `takes` and `last_take`.
    std::function<void(TakeOutcome)> add_take;
    // Starts the owner and poll threads (NamedThread::spawn when empty).
    std::function<Result<NamedThread>(std::string, std::function<void()>)> spawn_thread;
    // Loads the program's virtual cable on the sound server; runs on the window thread and on
    // the poll thread. Empty: the cable is never offered.
    std::function<Status()> create_cable;
    // Keeps, across runs, whether the program made the cable (window thread).
    std::function<void(bool)> remember_cable;
};

EngineServices default_engine_services();

// The engine's one owner thread "ombrix-engine-owner", alive for the whole run: it takes starts
// in the order given and begins each only once the engine before it is torn down.
class EngineOwner;

struct EngineHost {
    using Clock = std::chrono::steady_clock;
    // Made by the first start; its last holder ends it. First, so that it goes last: the engine
    // state's stop channels go before it and let its teardown run.
    std::shared_ptr<EngineOwner> owner;
    EngineServices services = default_engine_services();
    Settings settings = settings_default();  // the live record the panels edit
    SharedParams params = std::make_shared<EngineParams>();  // created once, kept for the whole run
    EngineState engine_state;
    DeviceLists device_lists;
    std::uint64_t heartbeat = 0;
    Instant heartbeat_at = Clock::now();
    bool reconnect_armed = false;
    Instant failed_at = Clock::now();
    std::optional<Receiver<DeviceLists>> device_poll;  // present while a poll runs
    Instant device_poll_at = Clock::now();
    std::optional<Instant> device_lists_at;  // when the listing behind `device_lists` began
    bool cable_made = false;     // the program made the cable, so it makes it again when it is gone
    std::string cable_error;     // why the last creation failed; empty after one that worked
    bool monitor_none = false;   // "None" chosen for the headphones: never filled in by a refresh
    std::vector<TakeInfo> takes;           // takes a stop finished, without an add_take service
    std::optional<TakeOutcome> last_take;  // the latest of them, or its error text
    // From STOP until its take is handed over, unless an engine stop passed it to the owner thread.
    std::optional<TakeStop> take_stop;
    // Takes being finished (stopped by hand, or handed to the owner thread) and not handed over
    // yet; read by the quit watchdog.
    std::shared_ptr<std::atomic<std::uint32_t>> takes_finishing = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// Idle, nothing armed, no lists, every instant the services' now, `params` at its initial values.
EngineHost engine_host_new(Settings settings, EngineServices services = default_engine_services());

// The chosen input: Settings.asio_device in Asio mode, else Settings.input_device.
[[nodiscard]] const std::string& chosen_input_name(const Settings& s);

[[nodiscard]] DeviceSnapshot engine_config_snapshot(const Settings& s);
[[nodiscard]] DeviceSnapshot engine_config_snapshot(const EngineHost& h);
[[nodiscard]] EngineConfig engine_config_from_settings(const Settings& s, const EngineServices& services);

// Stops any engine, then queues a new start on the owner thread (made at the first start):
// Starting. The start begins once the engine before it is torn down.
void restart_engine(EngineHost& h);
// The start at launch, after the first refresh: starts the engine when start_on_launch is set
// and the chosen input and output are listed; otherwise waits for them (Failed with what is
// missing, armed), so the supervision starts the engine once they appear.
void start_at_launch(EngineHost& h);
// What keeps the chosen devices from starting: empty when both are chosen and listed.
[[nodiscard]] std::string waiting_for_devices_text(const EngineHost& h);
// Sends the stop and returns at once: Idle. The owner thread finishes a running take first, or
// awaits the answer to a STOP still to come (supervise_engine hands its record over), then tears
// the engine down.
void stop_engine(EngineHost& h);
// STOP: sends the recorder's Stop and returns at once. The finished take, or the error text when
// the Stop cannot be sent, fails or is not answered within `wait`, is handed over like an engine
// stop's: by collect_stopped_take, or by the owner thread when the engine stops first.
void stop_take(EngineHost& h, const RecorderControl& rc, std::chrono::milliseconds wait = kTakeFinishBound);
// A take stopped by hand is still being finished: no second STOP, no new take.
[[nodiscard]] bool take_stopping(const EngineHost& h);
// Hands over the take STOP finished once the recorder has answered or its time is up (every
// frame, through supervise_engine).
void collect_stopped_take(EngineHost& h);
// At quit: stops the engine and ends the owner thread, waiting at most `limit` for the engine's
// teardown, and longer while a take is being finished (at most the take stop's own 30 s). The
// finished takes are handed over before it returns. False when the thread did not end in time;
// it is then left to the process's exit.
bool quit_engine(EngineHost& h, std::chrono::milliseconds limit);
// Per visible frame while Running: a changed device choice restarts the engine, when both the
// chosen input and the output are named.
void restart_on_device_change(EngineHost& h);
// Once per frame: device polls, the start reply, lost devices and the automatic reconnection,
// tried every 2 s on fresh lists until the devices are back or the user stops the engine.
void supervise_engine(EngineHost& h);

[[nodiscard]] bool engine_running(const EngineHost& h);
// The noise-suppression models are part of this build (without them every mode passes the audio through).
[[nodiscard]] bool noise_models_built_in();
// The recorder of a running engine, else none.
[[nodiscard]] const RecorderControl* running_recorder(const EngineHost& h);

// One engine run on "ombrix-engine-owner": the start, its reply, the wait for the stop, then
// before_teardown (the owner finishes a running take there) and the teardown.
void engine_owner_run(Sender<EngineStartResult> reply, EngineConfig cfg, Receiver<std::monostate> stop,
                      SharedParams params, PipelineStartFn start, const std::function<void()>& before_teardown);

// The program's pipeline behind PipelineStartFn.
Result<std::unique_ptr<PipelineRun>> start_engine_pipeline(EngineConfig cfg, SharedParams params);

}  // namespace ombrix
