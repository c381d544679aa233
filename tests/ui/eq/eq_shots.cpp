// The EQ page with five shaped bands (over live-looking spectra and a waterfall, with the spectrum
// strip under it) or the Voice FX page in three states, at 1080 × 660 in either scheme:
// `--page eq|fx --theme dark|light [--screenshot FILE]`.
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/toolkit/native.hpp"
#include "settings/settings.hpp"
#include "ui/eq/eq_page.hpp"
#include "ui/eq/spectrum_strip.hpp"
#include "ui/eq/voice_fx_page.hpp"

namespace ombrix {
namespace {

// A voice-like spectrum: a broad hump round 300 Hz falling towards the top, with a little ripple.
Bands voice(float level, float seed) {
    Bands b{};
    for (std::size_t j = 0; j < b.size(); ++j) {
        const float x = float(j);
        // The hump is a parabola centred on band 13, steeper on the low side (factor 1.2) than on
        // the high side (0.25), plus a ±3 dB ripple whose phase is the seed. With level -24 and
        // seed 0, band 0 comes to -24 - 0.09 * 169 * 1.2, about -42.3 dB.
        b[j] = level - 0.09f * (x - 13) * (x - 13) * (x < 13 ? 1.2f : 0.25f) + 3 * std::sin(0.9f * x + seed);
    }
    return b;
}

// Owns all the state the pages edit, so the window stays usable by hand when no screenshot was
// asked for; only the drawing is redone each frame.
class Shots final : public toolkit::App {
public:
    Shots(std::shared_ptr<toolkit::UiContext> ui, bool eq, bool dark, int close_after)
        : eq_(eq), dark_(dark), close_after_(close_after) {
        ui->set_look(look_for(palette_for(dark)));
        s_ = settings_default();
        s_.eq_bands = {{100, 3, 0.7f, EqShape::LowShelf, true},
                       {300, -4.5f, 1.4f, EqShape::Bell, true},
                       {1000, 2, 1, EqShape::Bell, true},
                       {3500, 5, 2, EqShape::Bell, true},
                       {9000, -3, 0.7f, EqShape::HighShelf, true}};
        s_.highcut_on = true;
        in_ = voice(-24, 0);
        out_ = voice(-21, 0.7f);
        for (int i = 0; i < 36; ++i) {
            SpectrumRow row{};
            // The level swings between -30 and -18 dB from row to row and the ripple shifts with
            // the row number, so the waterfall shows movement instead of 36 equal rows.
            const Bands o = voice(-24 + 6 * std::sin(0.35f * float(i)), float(i));
            // Maps -66..-10 dB onto 0..1 and clamps the rest: -24 dB gives 42 / 56 = 0.75.
            for (std::size_t j = 0; j < row.size(); ++j) row[j] = std::clamp((o[j] + 66) / 56, 0.0f, 1.0f);
            history_.push_back(row);
        }
        fx_[1].fx_on = true;
        ui::choose_voice_character(fx_[1], 7);
        // Must follow the choice of character, which puts the mix back to 1.
        fx_[1].fx_mix = 0.4f;
        ui::choose_voice_character(fx_[2], 10);
    }
    void update(toolkit::UiContext& ui) override {
        // The count only advances when a limit is set, so a limit of 0 leaves the window open.
        // With 8, the ninth update asks for the close.
        if (close_after_ > 0 && ++frame_ > close_after_) ui.send({toolkit::CommandKind::Close});
        const Palette p = palette_for(dark_);
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(ui::im(p.bg)));
        ImGui::Begin("##shots", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse);
        if (eq_) draw_eq(p);
        else draw_fx(p);
        ImGui::End();
        ImGui::PopStyleColor();
        // The pops must match the two style variables and the one colour pushed above, or the
        // style stack is unbalanced at the end of the frame.
        ImGui::PopStyleVar(2);
    }
    void save(KvStore&) override {}

private:
    void panel(const Palette& p, ui::Rect r) {
        ui::fill_rect(r, p.panel);
        ui::stroke_inside(r, p.rule, 1.5f);
    }
    void draw_eq(const Palette& p) {
        panel(p, {8, 8, 1072, 560});
        // Selection, solo, drag and the two view switches are written back by the page, so they
        // are members that outlast this temporary argument object.
        ui::EqPageArgs a{s_, {selected_, solo_, drag_}, wide_, waterfall_, in_, out_, history_, -2.5f};
        ui::eq_page(a, p, ui::Rect{16, 16, 1064, 16 + 440});
        panel(p, {8, 568, 1072, 652});
        ui::text(16, 582, ui::Anchor::LeftCenter, 10, p.dim, "SPECTRUM STRIP");
        // The strip takes no rectangle; it draws at the ImGui cursor, so the position is set here
        // and the child window gives it its 1048 × 40 area.
        ImGui::SetCursorScreenPos(ImVec2(16, 596));
        ImGui::BeginChild("##strip", ImVec2(1048, 40), false, ImGuiWindowFlags_NoBackground);
        ui::spectrum_strip(p, out_);
        ImGui::EndChild();
    }
    void draw_fx(const Palette& p) {
        const char* captions[3] = {"DEFAULTS", "ROBOT, MIX LOWERED", "CAVE IN A NARROW INSPECTOR"};
        const float widths[3] = {1048, 1048, 420};
        float y = 8;
        for (int i = 0; i < 3; ++i) {
            // With 8 px between them the panels start at y = 8, 166 and 324, and the last ends at
            // 524, inside the 660 px window.
            const float hgt = i == 2 ? 200 : 150;
            panel(p, {8, y, 8 + widths[i] + 16, y + hgt});
            ui::text(16, y + 12, ui::Anchor::LeftCenter, 10, p.dim, captions[i]);
            // The same page is drawn three times in one window; without an ID per copy their
            // widgets would share IDs and react together.
            ImGui::PushID(i);
            ui::voice_fx_page(fx_[i], p, ui::Rect{16, y + 24, 16 + widths[i], y + hgt - 8});
            ImGui::PopID();
            y += hgt + 8;
        }
    }

    bool eq_, dark_;
    int close_after_, frame_ = 0;
    Settings s_;
    std::array<Settings, 3> fx_{settings_default(), settings_default(), settings_default()};
    std::size_t selected_ = 3;
    std::optional<std::size_t> solo_, drag_;
    bool wide_ = false, waterfall_ = true;
    Bands in_{}, out_{};
    std::vector<SpectrumRow> history_;
};

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) {
    using namespace ombrix;
    toolkit::NativeOptions opt;
    opt.title = "EQ pages";
    opt.persist_ui_memory = false;
    opt.follow_system_theme = false;
    bool eq = true, dark = true;
    int close_after = 0;
    // Stops one short of the end because each option needs a value: an option given last without
    // one is ignored, as are unknown options.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--page") eq = v != "fx";
        if (a == "--theme") dark = v != "light";
        if (a == "--screenshot") {
            opt.screenshot_path = v;
            opt.screenshot_frame = 6;
            // Later than the frame of the screenshot, so the picture is taken before the window
            // closes.
            close_after = 8;
        }
    }
    auto r = toolkit::run_native(opt, nullptr, [&](toolkit::CreationContext& cc) -> std::unique_ptr<toolkit::App> {
        return std::make_unique<Shots>(cc.ui, eq, dark, close_after);
    });
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
        return 1;
    }
    return 0;
}
