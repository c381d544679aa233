#pragma once
// The user's side of the take recorder: RECORD/STOP and its shortcut, the takes since start-up,
// and the transport section of the Studio column (visualizer, readout, options, meters).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine_host.hpp"
#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "studio/recorder/recorder.hpp"

namespace ombrix {

struct MainApp;


// Settings.rec_dir without surrounding blanks, or the default folder when that leaves nothing.
[[nodiscard]] std::filesystem::path recording_folder(std::string_view rec_dir);
// What RECORD asks the recorder for.
[[nodiscard]] TakeStartFields take_start_fields(const Settings& s);

// Starts or stops a take on the running engine's recorder; nothing while the engine is stopped or
// a stopped take is still being finished. A stop returns at once: the take is added when the
// recorder has finished it (supervise_engine).
void toggle_recording(MainApp& app);
// The same on a given recorder (none: the engine is not running).
void toggle_recording_with(MainApp& app, const RecorderControl* rc);
void add_take(MainApp& app, TakeOutcome result);

// Which colour of the Palette a readout uses.
enum class Ink : std::uint8_t { Text, Muted, Accent, Teal, Amber, White };
[[nodiscard]] Color ink_color(const Palette& p, Ink ink);

struct Readout {
    std::string text;
    Ink ink = Ink::Text;
};

// What the transport's readout shows.
struct TransportState {
    bool engine_running = false;
    bool take_running = false;
    std::uint64_t recorded_samples = 0;
    bool muted = false;
    bool output_silent = true;
    float output_display_db = -120;
};
[[nodiscard]] Readout transport_readout(const TransportState& t);
// "MM:SS.s" of a sample count at 48 kHz.
[[nodiscard]] std::string elapsed_text(std::uint64_t samples);

struct MeterInputs {
    bool engine_running = false;
    float input_display_db = -120;
    float output_display_db = -120;
    bool output_silent = true;
    bool gate_on = false;
    bool gate_open = false;
    float gain_reduction_db = 0;
};
struct MeterCell {
    std::string_view label;
    Readout value;
};
[[nodiscard]] std::array<MeterCell, 4> studio_meter_cells(const MeterInputs& m);
[[nodiscard]] float meter_cell_width(float available);

// Draws the transport section into the current window, as wide as `width`.
void transport_section(MainApp& app, const Palette& pal, float width);

}  // namespace ombrix
