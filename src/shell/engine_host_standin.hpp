#pragma once
// Stand-in for the engine host (the part of the application state the engine needs, with the
// engine's life cycle and supervision) until the engine assembly lands. Shaped on the host's
// interface: the same record, states and calls. Its start always fails with kEngineNotAssembled,
// its device lists stay empty, and `ombrix devices` prints empty lists.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "engine/params.hpp"
#include "engine/status.hpp"
#include "settings/settings.hpp"
#include "studio/recorder/recorder.hpp"

namespace ombrix {

inline constexpr std::string_view kEngineNotAssembled = "the audio engine is not assembled yet";

struct DeviceSnapshot {
    std::string input_name;  // the ASIO driver in Asio mode
    std::string output_name;
    std::string monitor_name;
    std::uint32_t asio_buffer = 0;
    InputMode input_mode = InputMode::LowLatency;
    bool operator==(const DeviceSnapshot&) const = default;
};

struct EngineInfo {
    std::string in_name;
    std::string out_name;
    std::string out_desc;
    bool models_enabled = false;
    bool nvafx_available = false;
};

struct DeviceLists {
    std::vector<std::string> input_list;
    std::vector<std::string> output_list;
    std::vector<std::string> asio_list;
};

struct EngineStartReply {
    EngineInfo info;
    std::shared_ptr<EngineStatus> status;
    RecorderControl recorder;
};
using EngineStartResult = std::expected<EngineStartReply, std::string>;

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
    DeviceSnapshot devices;
    std::shared_ptr<EngineStatus> status;
};
struct Failed {
    std::string message;
};
}  // namespace engine_state

using EngineState = std::variant<engine_state::Idle, engine_state::Starting, engine_state::Running, engine_state::Failed>;

// The outcome of one take stop: the take, or the error text.
using TakeOutcome = std::expected<TakeInfo, std::string>;

struct EngineHost {
    using Clock = std::chrono::steady_clock;
    Settings settings;
    SharedParams params = std::make_shared<EngineParams>();
    EngineState engine_state;
    DeviceLists device_lists;
    std::uint64_t heartbeat = 0;
    Clock::time_point heartbeat_at = Clock::now();
    bool reconnect_armed = false;
    Clock::time_point failed_at = Clock::now();
    std::optional<Receiver<DeviceLists>> device_poll;
    Clock::time_point device_poll_at = Clock::now();
    std::vector<TakeInfo> takes;
    std::optional<TakeOutcome> last_take;
};

[[nodiscard]] DeviceSnapshot engine_config_snapshot(const EngineHost& h);
void restart_engine(EngineHost& h);
// Finishes a running take (at most 30 s) and keeps it, then lets the engine go.
void stop_engine(EngineHost& h);
void supervise_engine(EngineHost& h);
void refresh_devices(EngineHost& h);

[[nodiscard]] bool engine_running(const EngineHost& h);
// The recorder of a running engine, else none.
[[nodiscard]] const RecorderControl* running_recorder(const EngineHost& h);

// `ombrix devices`: the names every input mode would accept; returns the exit code.
int run_devices_command();

}  // namespace ombrix
