/*
 * Draws the Studio's right column as four framed sections stacked in a child window, and decides
 * which take, buttons and result lines they show. studio_column_pane opens the window,
 * studio_right_column orders the sections, and section runs each body before painting the frame
 * behind it. The state lives in MainApp: a click in the takes list sets selected_take, which the
 * inspector, drawn earlier in the pass, picks up on the next one. The master button starts a job
 * held in acx_job, while acx_result and last_take supply the success and error lines.
 */
#include "studio/ui/studio_column.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "settings/presets.hpp"
#include "shell/main_app.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/paint.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix {
namespace fs = std::filesystem;

namespace {

constexpr std::array<ui::OptionEntryU8, 2> kStudioModes = {{{kStudioAudiobook, "AUDIOBOOK ACX"}, {kStudioSinging, "SINGING"}}};
constexpr float kFrameMargin = 8;
constexpr float kSectionGap = 6;

// Moves the cursor down by h. ImGui adds ItemSpacing.y after the Dummy, so that much is taken off
// first: with a spacing of 4, gap(6) submits a 2 px item. An h below the spacing still advances by
// one whole spacing.
void gap(float h) { ImGui::Dummy(ImVec2(0, std::max(h - ImGui::GetStyle().ItemSpacing.y, 0.0f))); }

void heading(const Palette& pal, std::string_view text, float size = 12.0f, std::optional<Color> c = std::nullopt) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 sz = ui::text_size(size, text);
    // ui::text paints at given coordinates, so this Dummy is what reserves the room in the layout.
    // It moves the cursor, hence p is read before it.
    ImGui::Dummy(sz);
    ui::text(p.x, p.y + sz.y, ui::Anchor::LeftBottom, size, c.value_or(pal.ink), text);
    ui::text(p.x + 0.6f, p.y + sz.y, ui::Anchor::LeftBottom, size, c.value_or(pal.ink), text);  // emphasis
}

void line_text(Color c, std::string_view text, float size) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 sz = ui::text_size(size, text);
    ImGui::Dummy(sz);
    ui::text(p.x, p.y + sz.y, ui::Anchor::LeftBottom, size, c, text);
}

// A line that wraps at `width` instead of running out of the section.
void wrapped_text(Color c, std::string_view text, float size, float width) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Measured with the same wrap width that AddText gets below, so the reserved height matches
    // the lines drawn.
    const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, width, text.data(), text.data() + text.size());
    ImGui::Dummy(ImVec2(std::min(sz.x, width), sz.y));
    ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(std::round(p.x), std::round(p.y)), ui::im(c), text.data(),
                                        text.data() + text.size(), width);
}

// A framed section: content drawn on top, the frame filled in behind once its height is known.
template <class Body>
void section(const Palette& pal, const char* id, float width, Body&& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // Channel 1 takes the content and channel 0 the frame; the merge puts channel 0 underneath.
    // Splits of one draw list do not nest, so a body must not call section again in the same
    // window.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(ImVec2(top.x + kFrameMargin, top.y + kFrameMargin));
    ImGui::BeginGroup();
    body(width - 2 * kFrameMargin);
    ImGui::EndGroup();
    ImGui::PopID();
    // The last item is the group just ended, so this is the content's lower edge. Submitting
    // another item before this line would measure that one instead.
    const float bottom = ImGui::GetItemRectMax().y + kFrameMargin;
    dl->ChannelsSetCurrent(0);
    const ui::Rect frame = ui::round_rect({top.x, top.y, top.x + width, bottom});
    ui::fill_rect(frame, pal.panel);
    ui::stroke_inside(frame, pal.rule, 1.5f);
    dl->ChannelsMerge();
    // The cursor goes to the frame's lower edge, and the empty item makes the window count the
    // margin as content; moving the cursor alone would not do that.
    ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
    ImGui::Dummy(ImVec2(width, 0));
}

// Also true while a stopped take is still being finished. Both the recorder and its take_running
// flag may be null, which counts as no take.
bool take_running(const MainApp& app) {
    const RecorderControl* rc = running_recorder(app.host);
    return take_stopping(app.host) || (rc && rc->take_running && rc->take_running->load());
}

void studio_setup_row(MainApp& app, const Palette& pal, float width) {
    ui::option_row_u8(pal, app.studio_mode, kStudioModes, true);
    if (app.studio_mode == kStudioSinging) {
        ImGui::SameLine(0, 6);
        ui::toggle_pill(pal, "LYRICS", app.lyrics_on, 72, 26);
    }
    gap(4);
    const char* label = quick_setup_label(app.studio_mode);
    // Disabled during a take, so this button cannot change rec_format, rec_raw or rec_processed
    // while one is being recorded or finished.
    if (ui::pill_button(pal, label, false, !take_running(app), std::min(ui::pill_width(label), width), 24))
        apply_quick_setup(app.settings(), app.studio_mode);
}

void take_stats_row(const Palette& pal, const TakeStats& s, const AcxChecks& c) {
    const std::string items[3] = {fmt::format("RMS {:.1f}dB", s.rms_db), fmt::format("PK {:.1f}dB", s.peak_db),
                                  fmt::format("FLR {:.1f}dB", s.floor_db)};
    // Same order as items: the index pairs each figure with the check that colours it.
    const bool ok[3] = {c.rms, c.peak, c.floor};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            ImGui::SameLine(0, 6);
            const ImVec2 p = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(1, 14));
            ui::line(p.x + 0.5f, p.y + 1, p.x + 0.5f, p.y + 13, pal.rule, 1.0f);
            ImGui::SameLine(0, 6);
        }
        line_text(ok[i] ? pal.live : pal.amber, items[i], 10.5f);
    }
}

void acx_master_row(MainApp& app, const Palette& pal, const TakeInfo& take) {
    if (acx_source_path(take)) {
        if (ui::pill_button(pal, "MAKE ACX MASTER", true, acx_master_enabled(take, app.acx_job != nullptr), 131, 24))
            start_acx_master(app, take);
        // Stays inside the condition, so FILES starts the row itself when there is no file to
        // master.
        ImGui::SameLine(0, 6);
    }
    if (ui::pill_button(pal, "FILES", false, true, 57, 24))
        ui::open_folder_in_explorer(recording_folder(app.settings().rec_dir).string());
}

void take_inspector(MainApp& app, const Palette& pal, float width) {
    // Points into app.takes or app.last_take, so it is good only until either of them changes.
    const TakeInfo* take = inspected_take(app.takes, app.selected_take, app.last_take);
    if (!take) {
        heading(pal, "ACX COMPLIANCE");
        wrapped_text(pal.dim, "Record a take to inspect RMS, Peak, Noise Floor & master for ACX.", 11, width);
    } else {
        const TakeInfo t = *take;  // a click below may change the list
        heading(pal, take_heading(t));
        gap(3);
        take_stats_row(pal, t.stats, acx_checks(t.stats));
        gap(4);
        acx_master_row(app, pal, t);
        if (auto saved = saved_master_line(app.acx_result)) line_text(pal.live, *saved, 10.5f);
    }
    // Outside the branch on purpose: when the very first start fails there is no take to inspect,
    // and the reason still has to appear under the hint.
    if (auto failed = inspector_error_line(app.acx_result, app.last_take)) wrapped_text(pal.accent, *failed, 10.5f, width);
}

void session_takes_list(MainApp& app, const Palette& pal) {
    if (app.takes.empty()) {
        line_text(pal.dim, "No takes recorded yet.", 11);
        return;
    }
    // Testing before decrementing lets an unsigned index run down to 0 without wrapping: three
    // takes give 2, 1, 0.
    for (std::size_t k = app.takes.size(); k-- > 0;) {
        const std::string label = take_list_label(app.takes[k]);
        // The index keeps the ImGui ids of two takes with equal labels apart.
        ImGui::PushID(static_cast<int>(k));
        if (ui::pill_button(pal, label, app.selected_take == k, true, ui::pill_width(label), 22)) app.selected_take = k;
        ImGui::PopID();
    }
}

void takes_section(MainApp& app, const Palette& pal, float width) {
    Settings& s = app.settings();
    ui::ink_scrub(pal, "IN GAIN", s.input_gain_db, -12, 24, 0, " dB", true, width);
    gap(4);
    ui::toggle_pill(pal, "MONITOR", s.monitor_on, 86, 24);
    ImGui::SameLine(0, 6);
    // 92 is the MONITOR pill's 86 plus the gap of 6; the slider never gets narrower than 90.
    ui::ink_scrub(pal, "VOL", s.monitor_gain_db, -30, 6, 0, " dB", s.monitor_on, std::max(width - 92, 90.0f));
    gap(6);
    heading(pal, "SESSION TAKES", 10, pal.dim);
    const float row = 22 + ImGui::GetStyle().ItemSpacing.y;
    const float rows = app.takes.empty() ? 16 : static_cast<float>(app.takes.size()) * row;
    // In a short window the list keeps to the room left above the column's end (the newest
    // take on top stays in view) and scrolls.
    const float room = ImGui::GetContentRegionAvail().y - kFrameMargin - 2;
    // The list gets the smallest of its full height, 88 and the room left, but no less than one
    // row. With a spacing of 4 a row is 26, so five takes need 130 and get 88; with a room of 10,
    // or a negative one, they get 26.
    const float list_h = std::max(std::min({rows, 88.0f, room}), std::min(rows, row));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    if (ImGui::BeginChild("##session-takes", ImVec2(width, list_h), false)) session_takes_list(app, pal);
    // ImGui wants EndChild even when BeginChild returned false.
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

}  // namespace

std::string take_heading(const TakeInfo& t) {
    return fmt::format("{} \u00B7 {:.1f}s \u00B7 {:.1f} LUFS", t.name, t.stats.duration_s, t.stats.lufs);
}

std::string take_list_label(const TakeInfo& t) {
    return fmt::format("{} [{}]", take_heading(t), acx_checks(t.stats).all() ? "ACX" : "RAW");
}

// A selected index past the end falls back to the last take, and a last take that holds an error
// gives null. The pointer refers into the arguments, so the caller must copy the take before
// changing them.
const TakeInfo* inspected_take(const std::vector<TakeInfo>& takes, std::optional<std::size_t> selected,
                               const std::optional<TakeOutcome>& last) {
    if (selected && *selected < takes.size()) return &takes[*selected];
    if (last && last->has_value()) return &**last;
    return nullptr;
}

std::optional<std::string> saved_master_line(const std::optional<AcxResult>& r) {
    if (!r || !r->has_value()) return std::nullopt;
    return fmt::format("Saved {}: RMS {:.1f} dB", (*r)->path.filename().string(), (*r)->stats.rms_db);
}

// A failed master is reported ahead of a failed take, so with both present only the master's
// reason shows.
std::optional<std::string> inspector_error_line(const std::optional<AcxResult>& master,
                                                const std::optional<TakeOutcome>& last_take) {
    if (master && !master->has_value()) return fmt::format("ACX master not made: {}", acx_error_text(master->error()));
    if (last_take && !last_take->has_value()) return last_take->error();
    return std::nullopt;
}

bool acx_master_enabled(const TakeInfo& t, bool job_running) {
    return acx_source_path(t).has_value() && !job_running && !acx_checks(t.stats).all();
}

const char* quick_setup_label(std::uint8_t mode) {
    return mode == kStudioSinging ? "APPLY SINGING SETUP (NATURAL + DFN OFF)" : "APPLY AUDIOBOOK SETUP (BROADCAST + 24B)";
}

// Any mode other than singing gets the audiobook setup, as in quick_setup_label. Singing leaves
// the recording format and the raw and processed switches as they were.
void apply_quick_setup(Settings& s, std::uint8_t mode) {
    if (mode == kStudioSinging) {
        load_builtin_preset(s, "natural");
        // ns_mode is set after the preset is loaded, so this value stands whatever the preset
        // brings.
        s.ns_mode = 0;
        return;
    }
    load_builtin_preset(s, "broadcast");
    s.ns_mode = 3;
    s.rec_format = RecFormat::Int24;
    s.rec_raw = true;
    s.rec_processed = true;
}

void start_acx_master(MainApp& app, const TakeInfo& take) {
    const auto source = acx_source_path(take);
    // One master at a time: a job already held in acx_job must not be overwritten by a second
    // start.
    if (!source || app.acx_job) return;
    app.acx_job = AcxJob::start(*source, acx_output_path(take, *source));
}

void studio_right_column(MainApp& app, const Palette& pal, float width) {
    section(pal, "setup", width, [&](float w) { studio_setup_row(app, pal, w); });
    gap(kSectionGap);
    section(pal, "transport", width, [&](float w) { transport_section(app, pal, w); });
    gap(kSectionGap);
    section(pal, "inspector", width, [&](float w) { take_inspector(app, pal, w); });
    gap(kSectionGap);
    // Comes last because its list sizes itself by the height left below it.
    section(pal, "takes", width, [&](float w) { takes_section(app, pal, w); });
}

void studio_column_pane(MainApp& app, const Palette& pal, float width, float height) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // NoScrollbar hides only the bar; the mouse wheel still scrolls the column.
    if (ImGui::BeginChild("##studio-column", ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar))
        studio_right_column(app, pal, width);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

}  // namespace ombrix
