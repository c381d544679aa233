/*
 * Fills the window body with the view chosen in the app state and holds the arithmetic behind the
 * ZEN view. ZEN paints a field of moving dots first, then its title and status pill, then up to
 * two popup windows on top. Dot positions, pill text and column widths come from functions that
 * depend on their arguments alone, so they can be checked without a window. The open card is app
 * state shared by the quick menu, which changes it, and the card popup, which shows it.
 */
#include "ui/views/central_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "shell/main_app.hpp"
#include "ui/patch/patch_app.hpp"
#include "ui/views/draw.hpp"
#include "studio/ui/reader_view.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/views/zen_cards.hpp"

namespace ombrix {
namespace {

ImVec2 v(float x, float y) { return ImVec2(x, y); }

// The floating frame of both ZEN popups, anchored by its bottom centre.
bool begin_popup(const char* id, const Palette& pal, float lift) {
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    // The pivot (0.5, 1) makes this point the popup's bottom centre, so a popup that grows with
    // its contents grows upwards and stays the same distance from the screen's lower edge.
    ImGui::SetNextWindowPos(v(screen.x / 2, screen.y - lift), ImGuiCond_Always, v(0.5f, 1.0f));
    // The two colours and four style variables pushed from here on stay on the stack until
    // end_popup, whose pop counts must match.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(draw::u32(pal.panel)));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(draw::u32(pal.rule)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(8, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(4, 4));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    // ImGui needs an End for every Begin, even one that returned false, so callers skip only the
    // contents on false and still call end_popup.
    const bool open = ImGui::Begin(id, nullptr, flags);
    return open;
}

void end_popup() {
    ImGui::End();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
}

void zen_body(MainApp& app, const Palette& pal, const Rect& area) {
    // Whole coordinates keep the fill and the frame on the same edges.
    const Rect r{std::round(area.x0), std::round(area.y0), std::round(area.x1), std::round(area.y1)};
    const MeterState& m = app.meters;
    const bool muted = app.settings().muted;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), draw::u32(pal.well));
    // Computed once per frame, since it is the same for all dots.
    const float a0 = zen_base_amplitude(muted, m.out_level_db);
    // An area of 24 points or less has no room between the 12-point margins and gets no dots.
    if (r.x1 - 12 > r.x0 + 12)
        for (int i = 0; i < 14; ++i)
            for (float x = r.x0 + 12; x < r.x1 - 12; x += 14) {
                const ZenDot d = zen_dot(i, x, r, app.anim_time, muted, a0, m.out_spectrum_db, pal);
                // Eight sides with the anti-aliased edge read as round at these radii, with a
                // third fewer vertices than the toolkit's default for a thousand dots a frame.
                dl->AddCircleFilled(v(d.x, d.y), d.radius, ui::im_premul(d.colour), 8);
            }
    draw::inner_border(dl, v(r.x0, r.y0), v(r.x1, r.y1), pal.rule);
    const std::string title = fmt::format("OMBRIX // CH {}", app.settings().input_channel);
    draw::text(dl, v(r.x0 + 18, std::round(r.y0 + 22 - draw::text_size(title, 12).y / 2)), pal.dim, title, 12.0f);

    const Rect pill{r.x1 - 178, r.y0 + 10, r.x1 - 14, r.y0 + 44};
    dl->AddRectFilled(v(pill.x0, pill.y0), v(pill.x1, pill.y1), ui::im_premul(ui::fade_linear(pal.panel, 0.85f)));
    draw::inner_border(dl, v(pill.x0, pill.y0), v(pill.x1, pill.y1), pal.rule);
    const auto* running = std::get_if<engine_state::Running>(&app.host.engine_state);
    ZenPillInput in;
    in.running = running != nullptr;
    if (running) {
        // The flag and the counter are reached through pointers that may be null; then the take
        // counts as not running, with zero samples.
        in.take_running = running->recorder.take_running && running->recorder.take_running->load();
        in.take_samples = running->recorder.recorded_samples ? running->recorder.recorded_samples->load() : 0;
    }
    in.muted = muted;
    in.out_silent = m.out_silent;
    in.out_level_shown_db = m.out_level_shown_db;
    draw::text_centred(dl, v(pill.x0, pill.y0), v(pill.x1, pill.y1), muted ? pal.accent : pal.ink, zen_pill_text(in),
                       20.0f);

    const std::uint8_t card = app.open_card;  // read before this frame's quick menu
    if (card != kNoCard) {
        // Leaves 16 points free on each side in a narrow window and stops growing at 430.
        const float card_w = std::min(r.width() - 32, 430.0f);
        if (begin_popup("##zen-card", pal, 70)) zen_card(card_w, card, app, pal);
        end_popup();
    }
    if (begin_popup("##zen-quick-menu", pal, 16)) {
        quick_menu(app.settings().input_channel, app.settings().muted, app.view, app.open_card, pal);
    }
    end_popup();
}

}  // namespace

// Clamps the ratio, then applies the minimums. A width of 1200 at 0.6 gives 711.6 and 474.4; a
// width of 600 at 0.42 gives 400 and 270, which with the 14-point gap is 684 and wider than the
// body.
StudioColumns studio_columns(float w, float ratio) {
    StudioColumns c;
    c.left = std::max((w - 14) * std::clamp(ratio, 0.42f, 0.78f), 400.0f);
    c.right = std::max(w - c.left - 14, 270.0f);
    return c;
}

// Maps -60..0 dB to 0..1, keeps at least 0.07 so the dots still move in silence, and scales by
// 0.45. For example -30 dB gives 0.225 and silence 0.0315, while mute uses a fixed, smaller 0.018.
float zen_base_amplitude(bool muted, float out_level_db) {
    if (muted) return 0.018f;
    return std::max(std::clamp((out_level_db + 60) / 60, 0.0f, 1.0f), 0.07f) * 0.45f;
}

ZenDot zen_dot(int i, float x, const Rect& r, float anim_time, bool muted, float a0, const Bands& spec,
               const Palette& pal) {
    const float w = r.width(), h = r.height();
    // Weight of the row, highest in the middle: about 0.93 for rows 6 and 7, about 0.07 for rows 0
    // and 13. It sets both the dot's size and its opacity.
    const float cw = 1.0f - std::fabs(static_cast<float>(i) - 6.5f) / 7.0f;
    // Rows are spread evenly from 14% to 78% of the height, which leaves room for the swing above
    // and below.
    const float yb = r.y0 + 0.14f * h + 0.64f * h * static_cast<float>(i) / 13.0f;
    const float t = (x - r.x0) / std::max(w, 1.0f);
    float m = 0.02f;
    if (!muted) {
        // The position across the area picks one of 48 bands: t = 0.5 gives 23.5, rounded to 24.
        // The clamp keeps the index inside the array when x lies outside the area.
        const long k = std::clamp(std::lround(47.0f * t), 0L, 47L);
        // -66 dB gives 0, -38 dB gives 0.5, and -10 dB or more gives 1.
        m = std::clamp((spec[static_cast<std::size_t>(k)] + 66.0f) / 56.0f, 0.0f, 1.0f);
    }
    // The band's level and the overall level add up. At 1.2 the dot swings 38.4 points either way,
    // and the lower limit of 0.04 keeps a slight ripple.
    const float a = std::clamp(0.85f * m + a0, 0.04f, 1.2f);
    const float dy = std::sin(9.0f * t - 2.4f * anim_time + 0.5f * static_cast<float>(i)) * a * 32.0f;
    ZenDot d{x, yb + dy, 2.8f * a * cw + 1.2f, ui::fade_linear(pal.ink, 0.25f + 0.75f * cw)};
    // Loud sound colours only the four middle rows. Muted dots stay in ink, because their swing is
    // held at 0.04 and m at 0.02, below both thresholds.
    if ((i == 6 || i == 7) && a > 0.55f) d.colour = pal.accent;
    else if ((i == 5 || i == 8) && m > 0.45f) d.colour = pal.live;
    return d;
}

// The order of the tests is the priority: a running take shows its time even when muted, and the
// level appears only when nothing else applies.
std::string zen_pill_text(const ZenPillInput& in) {
    if (!in.running) return "STANDBY";
    if (in.take_running) {
        // Counts 48000 samples to the second, so 3,600,000 samples are 75 s and read "REC
        // 01:15.0".
        const float s = static_cast<float>(in.take_samples) / 48000.0f;
        const float minutes = std::floor(s / 60.0f);
        // Converting a float too large for the integer type is undefined, so huge counts stop at
        // its maximum.
        const auto mm = minutes >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(minutes);
        return fmt::format("REC {:02}:{:04.1f}", mm, std::fmod(s, 60.0f));
    }
    if (in.muted) return "MUTED";
    if (in.out_silent) return "SILENT";
    return fmt::format("{:+.0f} dB", in.out_level_shown_db);
}

std::uint8_t toggle_card(std::uint8_t open_card, std::uint8_t k) { return open_card == k ? kNoCard : k; }

void quick_menu(std::uint64_t channel, bool& muted, ViewMode& view, std::uint8_t& open_card, const Palette& pal) {
    // The first pill holds only a view of this string, so it must live until the loop is done.
    const std::string ch = fmt::format("CH {}", channel);
    // The index of a pill is the number stored in open_card, which zen_card later casts to
    // ZenCard, so the order here must follow that enumeration.
    const std::array<std::pair<std::string_view, float>, 6> pills = {
        std::pair{std::string_view(ch), 56.0f}, {"DENOISE", 74.0f}, {"EQ", 46.0f}, {"COMP", 58.0f},
        {"PRESETS", 74.0f}, {"ROUTING", 74.0f}};
    // Kept from before the clicks, so all six pills are highlighted from the same state even when
    // one of them changes open_card.
    const std::uint8_t shown = open_card;
    for (std::uint8_t k = 0; k < pills.size(); ++k) {
        ImGui::PushID(k);
        if (ui::pill_button(pal, pills[k].first, shown == k, true, pills[k].second, 26))
            open_card = toggle_card(open_card, k);
        ImGui::PopID();
        ImGui::SameLine();
    }
    ui::toggle_pill(pal, muted ? "MUTED" : "MUTE", muted, 78, 26);
    ImGui::SameLine();
    if (ui::pill_button(pal, "STUDIO", true, true, 84, 26)) view = ViewMode::Studio;
}

void central_panel(MainApp& app, const Palette& pal, const Rect& body) {
    switch (app.view) {
        case ViewMode::Patch: patch_canvas(app, pal, body); break;
        case ViewMode::Studio:
            // studio_split is given only a size, so its position has to be set through the layout
            // cursor.
            ImGui::SetCursorScreenPos(v(body.x0, body.y0));
            studio_split(app, pal, body.width(), body.height());
            break;
        default: zen_body(app, pal, body); break;
    }
}

}  // namespace ombrix
