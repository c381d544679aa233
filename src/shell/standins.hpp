#pragma once
// Stand-ins, shaped on their owners' interfaces, for what later work builds: the AI voice
// client. It says below what it leaves out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "engine/params.hpp"
#include "engine/processing/rvc_client.hpp"
#include "engine/processing/speech_feed.hpp"
#include "platform/toolkit/ui_context.hpp"
#include "platform/os/autostart.hpp"
#include "shell/quit.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"
#include "studio/document/reader_document.hpp"
#include "studio/speech/follow.hpp"
#include "studio/speech/speech_session.hpp"

namespace ombrix {

// ---- AI voice client (stand-in: the worker is never installed; the engine-side client record
// is the one the processing thread already takes).
struct VoiceModel {
    std::string name;
    std::filesystem::path path;
};
[[nodiscard]] SharedRvcClient start_rvc_client();
[[nodiscard]] bool rvc_installed();
[[nodiscard]] std::filesystem::path voices_dir();
[[nodiscard]] std::vector<VoiceModel> list_voice_models(const std::filesystem::path& folder);
void load_voice_model(const SharedRvcClient& client, const VoiceModel& model);

}  // namespace ombrix
