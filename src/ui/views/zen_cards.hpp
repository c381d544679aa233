#pragma once
// The ZEN view's quick cards: channel and gains, denoise mode and strength, the EQ, the
// compressor with the de-esser, the preset column and the device routing. Every control edits
// Settings in place; the cards keep nothing between frames.
#include <cstdint>
#include <string>

#include "shell/palette.hpp"

namespace ombrix {

struct MainApp;

enum class ZenCard : std::uint8_t { Channel = 0, Denoise = 1, Eq = 2, Dynamics = 3, Presets = 4, Routing = 5 };

// The value controls' width on a card cw wide.
[[nodiscard]] float zen_control_width(float cw);

// The mode row's value: a stored mode above 6 reads as OFF.
[[nodiscard]] std::uint32_t zen_denoise_mode(std::uint32_t ns_mode);
// The open card's body, at the layout cursor, `cw` wide.
void zen_card(float cw, std::uint8_t kind, MainApp& app, const Palette& pal);

}  // namespace ombrix
