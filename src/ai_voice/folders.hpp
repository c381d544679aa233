#pragma once
// Where AI voice lives on disk: the ai_voice folder with the worker's environment and script,
// found near the executable, and the voices folder with the user's models.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

struct VoiceModel {
    std::string name;  // stem, prefixed by its folder below the voices folder ("choir/tenor")
    std::filesystem::path path;
    std::optional<std::filesystem::path> index_path;
    bool onnx = false;
};

// The running executable, when it can be found.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The first of the executable's folder and its three nearest ancestors that holds
// ai_voice/rvc_worker.py, else ai_voice beside the executable ("ai_voice" when that is unknown).
[[nodiscard]] std::filesystem::path ai_voice_dir();
[[nodiscard]] std::filesystem::path ai_voice_dir_for(const std::optional<std::filesystem::path>& exe);

// The voices folder, created where it is decided on (see voices_dir_for).
[[nodiscard]] std::filesystem::path voices_dir();
[[nodiscard]] std::filesystem::path voices_dir_for(const std::optional<std::filesystem::path>& exe);

inline constexpr const char* kRvcWorkerScript = "rvc_worker.py";
inline constexpr const char* kRvcSetupScript = "setup_rvc.sh";
[[nodiscard]] std::filesystem::path rvc_interpreter(const std::filesystem::path& ai_voice);

// The interpreter, the worker script, models/rmvpe.pt and the folder models/contentvec are there.
[[nodiscard]] bool rvc_installed();
[[nodiscard]] bool rvc_installed_in(const std::filesystem::path& ai_voice);

// Models (.pth, .onnx) in `folder` and sub-folders to two levels, each with an .index file of its
// folder when there is one; sorted by name without regard to case.
[[nodiscard]] std::vector<VoiceModel> list_voice_models(const std::filesystem::path& folder);
void scan_voice_models(const std::filesystem::path& root, const std::filesystem::path& dir, int depth,
                       std::vector<VoiceModel>& out);

// "narrator [PTH+IDX]", as the model list shows it.
[[nodiscard]] std::string voice_model_label(const VoiceModel& m);

void open_voices_folder();
// Starts the set-up script in a terminal of its own; the error text when it cannot.
[[nodiscard]] std::optional<std::string> run_rvc_setup();
[[nodiscard]] std::optional<std::string> run_rvc_setup_in(const std::filesystem::path& ai_voice);

}  // namespace ombrix
