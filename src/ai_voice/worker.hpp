#pragma once
// The voice-conversion worker as a child process: <ai_voice>/.venv/bin/python -u rvc_worker.py,
// with its standard input and output for packets and its standard error copied by a log thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ai_voice/protocol.hpp"
#include "ai_voice/status.hpp"
#include "platform/os/process.hpp"

namespace ombrix {

struct RvcWorker {
    process::Child child;  // standard input and output are piped; standard error went to the log thread
};

// Starts the worker of the ai_voice folder `ai_voice`. Nothing when the interpreter or the
// script is missing (status NotInstalled) or the start fails (status Error).
[[nodiscard]] std::optional<RvcWorker> spawn_rvc_worker(const SharedRvcStatus& status,
                                                        const std::filesystem::path& ai_voice);

// Applies one line of the worker's error stream: copied to our standard error, and a line
// starting "[RVC] ERR " makes the rest of it the error status.
void rvc_log_line(std::string_view line, RvcStatusCell& status);
// Body of "ombrix-rvc-log": lines until the end of the stream or a read error; a line that is not
// valid UTF-8 is skipped.
void rvc_log_thread(process::Pipe err, SharedRvcStatus status);

// The worker's standard input as a packet sink.
class RvcPipeSink final : public RvcSink {
public:
    explicit RvcPipeSink(process::Pipe& p) : pipe_(p) {}
    Status write_all(std::string_view bytes) override { return pipe_.write_all(bytes); }

private:
    process::Pipe& pipe_;
};

// The worker's standard output as a packet source. Reads wait for the worker as long as it
// takes, but give up within a poll slice once `stop` is set, so a hung worker cannot hold up
// the program's exit.
class RvcPipeSource final : public RvcSource {
public:
    RvcPipeSource(process::Pipe& p, const std::atomic<bool>& stop) : pipe_(p), stop_(stop) {}
    Result<bool> read_exact(std::span<char> buf) override;

private:
    process::Pipe& pipe_;
    const std::atomic<bool>& stop_;
};

inline constexpr std::string_view kRvcShuttingDown = "shutting down";

}  // namespace ombrix
