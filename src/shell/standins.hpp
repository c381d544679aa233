#pragma once
// Stand-ins, shaped on their owners' interfaces, for what later work builds (none left for now;
// the headers stay for those who include them through here).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "engine/params.hpp"
#include "ai_voice/client.hpp"
#include "ai_voice/folders.hpp"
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

}  // namespace ombrix
