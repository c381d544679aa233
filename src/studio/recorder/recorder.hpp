#pragma once
// The take recorder: one per engine run. The audio side fills two rings through RecorderTaps;
// the thread "ombrix-recorder" empties them every 10 ms and, while a take runs, writes the raw
// and processed WAV files aligned sample for sample and measures the take.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/recorder_tap.hpp"
#include "engine/sample_ring.hpp"
#include "engine/status.hpp"
#include "settings/config.hpp"
#include "studio/recorder/loudness.hpp"
#include "studio/recorder/wav_writer.hpp"

namespace ombrix {

inline constexpr std::size_t kRecorderCommandCapacity = 4;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct TakeInfo {
    std::string name;  // "Take 07"
    std::optional<std::filesystem::path> raw_path;
    std::optional<std::filesystem::path> processed_path;
    std::uint64_t dropped_samples = 0;  // refused by the rings while the take ran
    TakeStats stats;
};

struct RecorderCommand {
    struct Start {
        Sender<Result<std::string>> reply;  // the take name
        std::filesystem::path folder;
        std::uint64_t ns_delay = 0;  // samples the processed stream lags the raw one
        RecFormat format = RecFormat::Int24;
        bool raw = true;
        bool processed = true;
    };
    struct Stop {
        Sender<Result<TakeInfo>> reply;
    };
    std::variant<Start, Stop> kind;
};

// What start_take_request sends besides its reply channel.
struct TakeStartFields {
    std::filesystem::path folder;
    std::uint64_t ns_delay = 0;
    RecFormat format = RecFormat::Int24;
    bool raw = true;
    bool processed = true;
};

// What the application keeps of a running recorder.
struct RecorderControl {
    Sender<RecorderCommand> commands;
    SharedCounter recorded_samples;  // samples measured in the running (or last) take
    SharedFlag take_running;
};

// Test hooks; a default-constructed value is what the program uses.
struct RecorderOptions {
    SinkOpener open_sink;                         // empty: open_file_sink
    std::uint64_t max_data_bytes = kWavMaxDataBytes;  // per take file
};

// Owned by the running engine. The engine moves the taps out to the capture side and the
// processing thread. Destroying the handle stops a running take (its result is dropped),
// ends the thread and joins it.
class RecorderHandle : public RecorderControl, public RecorderLink {
public:
    SharedFlag quit;
    NamedThread thread;
    RecorderTap raw_tap;
    RecorderTap processed_tap;

    RecorderHandle() = default;
    RecorderHandle(RecorderHandle&&) noexcept = default;
    RecorderHandle& operator=(RecorderHandle&& o) noexcept;
    ~RecorderHandle() override;

    [[nodiscard]] RecorderControl control() const { return {commands, recorded_samples, take_running}; }
};

// Spawns "ombrix-recorder" with two fresh rings of kRecorderRingCapacity.
Result<RecorderHandle> start_recorder(RecorderOptions options = {});

// A recorder for an engine start: its taps moved out, the handle as their owner.
Result<RecorderAttachment> attach_recorder(RecorderOptions options = {});
// The control of a recorder attach_recorder made; none for any other owner.
[[nodiscard]] std::optional<RecorderControl> attached_recorder_control(const RecorderLink* owner);

// Waits at most 5 s for the take name.
Result<std::string> start_take_request(const RecorderControl& rc, TakeStartFields fields);
// Waits at most 30 s for the finished take.
Result<TakeInfo> stop_take_request(const RecorderControl& rc);
// The same Stop without the wait: the finished take, or why it failed, arrives on the receiver.
// Never blocks: a recorder whose command queue is full is reported as not responding.
Result<Receiver<Result<TakeInfo>>> send_take_stop(const RecorderControl& rc);
// Stops a running take (result dropped), sets quit and joins; the handle is spent afterwards.
void drop_recorder_handle(RecorderHandle& h);

// Samples the processed stream lags the raw one for a noise-suppression mode (0 outside 1..6).
[[nodiscard]] std::uint16_t ns_delay_samples(std::uint32_t ns_mode);
// The same, but taken from the running engine when its last block ran in that mode: a loaded
// model's own delay can differ from the table, and takes must line up with what is loaded.
[[nodiscard]] std::uint64_t ns_delay_samples(std::uint32_t ns_mode, const EngineStatus& status);

// "Take NN" for the first n whose "Take NN " begins no entry of the folder.
[[nodiscard]] std::string next_take_name(const std::filesystem::path& folder);

Error err_recorder_not_responding(RecvError cause);
Error err_recorder_stopped();
Error err_recorder_queue_full();

// The folder for takes when no folder is set: "Ombrix Recordings" in the user's music folder.
[[nodiscard]] std::filesystem::path default_recordings_dir();

}  // namespace ombrix
