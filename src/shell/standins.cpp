// Stand-ins; see the header.
#include "shell/standins.hpp"

#include "platform/os/paths.hpp"

namespace ombrix {

SharedRvcClient start_rvc_client() { return std::make_shared<RvcClient>(); }
bool rvc_installed() { return false; }
std::filesystem::path voices_dir() { return paths::home_dir() / "ombrix_voices"; }
std::vector<VoiceModel> list_voice_models(const std::filesystem::path&) { return {}; }
void load_voice_model(const SharedRvcClient&, const VoiceModel&) {}

}  // namespace ombrix
