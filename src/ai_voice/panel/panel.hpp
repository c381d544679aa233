#pragma once
// The AI voice panel: a header row (heading, ACTIVE, the worker's status, the set-up, REFRESH and
// OPEN VOICES buttons), the model row (the model drop-down and the pitch pills) and the control
// row (PITCH, INDEX, CHUNK, MIX). It keeps nothing between frames; the node inspector's page for
// the AI voice node calls ai_voice_panel every frame.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai_voice/client.hpp"
#include "ai_voice/folders.hpp"
#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

// What the panel needs of the folders, replaceable in tests.
struct AiVoiceActions {
    std::function<std::optional<std::string>()> run_setup = [] { return run_rvc_setup(); };
    std::function<std::vector<VoiceModel>()> refresh = [] { return list_voice_models(voices_dir()); };
    std::function<void()> open_voices = [] { open_voices_folder(); };
};

struct AiVoicePanel {
    Settings& s;
    const RvcStatus& status;  // this frame's snapshot
    bool installed;
    std::vector<VoiceModel>& voice_models;
    const SharedRvcClient& client;
    float avail;  // the page width
    AiVoiceActions actions{};
};

// The three rows, 5 px apart.
void ai_voice_panel(const Palette& p, AiVoicePanel& panel);

void ai_voice_header(Rect region, const Palette& p, AiVoicePanel& panel);
// The three buttons, the last of them ending at `right`.
void ai_engine_buttons(const Palette& p, AiVoicePanel& panel, float right);
void voice_model_picker(Rect region, const Palette& p, AiVoicePanel& panel);
void voice_model_rows(const std::string& ai_model, const std::vector<VoiceModel>& models,
                      std::optional<VoiceModel>& chosen);
void ai_voice_knobs(const Palette& p, Settings& s, float width);

// The closed drop-down's face.
[[nodiscard]] std::string voice_model_face(const std::string& ai_model, const std::vector<VoiceModel>& models);
// The pitch pill drawn selected for this pitch: -12, 0, 12, or none.
[[nodiscard]] std::optional<int> pitch_pill_selected(float pitch_st);
[[nodiscard]] inline float ai_knob_width(float avail) { return std::max((avail - 22.0f) * 0.25f, 95.0f); }

}  // namespace ombrix::ui
