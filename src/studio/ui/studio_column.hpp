#pragma once
// The Studio's right column: setup, transport, take inspector with the ACX master, and the
// takes recorded since start-up. The functions above the drawing decide what it shows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "studio/master/acx_master.hpp"
#include "studio/ui/recording.hpp"

namespace ombrix {

struct MainApp;

// "Take 03 · 12.4s · -19.8 LUFS [ACX]": the tag is ACX when all three checks pass, else RAW.
[[nodiscard]] std::string take_list_label(const TakeInfo& t);
// "Take 03 · 12.4s · -19.8 LUFS"
[[nodiscard]] std::string take_heading(const TakeInfo& t);
// The take the inspector shows: the selected one while it exists, else the last take recorded.
[[nodiscard]] const TakeInfo* inspected_take(const std::vector<TakeInfo>& takes, std::optional<std::size_t> selected,
                                             const std::optional<TakeOutcome>& last);
// "Saved Take 03 - ACX.wav: RMS -20.0 dB" for a finished master; nothing for a failed one.
[[nodiscard]] std::optional<std::string> saved_master_line(const std::optional<AcxResult>& r);
// Why the last master or the last Start or Stop failed, while that is the latest word on it.
[[nodiscard]] std::optional<std::string> inspector_error_line(const std::optional<AcxResult>& master,
                                                              const std::optional<TakeOutcome>& last_take);
// MAKE ACX MASTER: only with a file to master, no master running, and a take that does not
// already pass every check.
[[nodiscard]] bool acx_master_enabled(const TakeInfo& t, bool job_running);

// The one-click setups of the two Studio modes.
[[nodiscard]] const char* quick_setup_label(std::uint8_t studio_mode);
void apply_quick_setup(Settings& s, std::uint8_t studio_mode);

// Starts the master of a take (its file is fixed now) as the app's job.
void start_acx_master(MainApp& app, const TakeInfo& take);

// Draws the column at the current cursor, `width` wide.
void studio_right_column(MainApp& app, const Palette& pal, float width);
// The column in a pane of its own at the cursor, scrolling when the window is too short for it.
void studio_column_pane(MainApp& app, const Palette& pal, float width, float height);

}  // namespace ombrix
