// The widget gallery: every control in each of its states, dark theme on the left and light on
// the right. `--screenshot FILE` writes the window as a PPM after a few frames and closes;
// `--events FILE` appends every change a control reports to FILE.
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/toolkit/native.hpp"
#include "shell/main_app.hpp"
#include "tools/gallery/layout.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/device_rows.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::gallery {
namespace {

using namespace ombrix::ui;

// Pairs of number and label, shared by the live and the disabled choice row; each buffer value a
// Column starts with is one of these numbers.
constexpr std::array<OptionEntryU32, 5> kBuffers{{{0, "AUTO"}, {32, "32"}, {64, "64"}, {128, "128"}, {256, "256"}}};

// What one column shows; kept per theme so each column's controls can be played with.
struct Column {
    // The starting values pick the states to show: low sits at the bottom of its 0 to 100 range,
    // nan starts as a quiet NaN, and post at 0.02 of 0.05 reads as 40%.
    float gain = 60, off = 40, low = 0, nan = std::nanf(""), typed = 12, post = 0.02f;
    bool toggles_on[6] = {true, true, true, true, true, true};
    bool toggles_off[6] = {};
    std::uint32_t buffer = 128, buffer_off = 64;
    // Matches an entry of the made-up output list, so the drop-down starts on a device that is in
    // its list.
    std::string out = "CABLE Input";
    std::uint64_t channel = 1;
    float gate_th = -50, comp_th = -20;
};

// The index is shared with toggles_on and toggles_off, so the three arrays must keep the same
// length and order.
const char* const kToggleLabels[6] = {"HEAR", "MUTED", "GRID", "BYPASS", "FOLLOW", "ACTIVE"};

// With --events FILE, every change a control reports is appended as "<theme> <control> <what>",
// so a test can drive the window with real pointer and key events and read what happened.
class EventLog {
public:
    explicit EventLog(std::string path) : path_(std::move(path)) {}
    // Opens and closes the file for every line, so a test reading along finds each change as soon
    // as it is reported. An empty path turns logging off.
    void note(const std::string& line) const {
        if (path_.empty()) return;
        if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }

private:
    std::string path_;
};

class Gallery final : public toolkit::App {
public:
    Gallery(std::shared_ptr<toolkit::UiContext> ui, int close_after, std::string events)
        : close_after_(close_after), log_(std::move(events)) {
        EngineServices s;
        s.now = [] { return std::chrono::steady_clock::now(); };
        // Refuses every start, so no audio runs whatever a widget triggers.
        s.start_pipeline = [](EngineConfig, SharedParams) -> Result<std::unique_ptr<PipelineRun>> {
            return fail("the gallery starts no engine");
        };
        // A fixed list keeps the pictures independent of the hardware of the machine.
        s.list_devices = [] {
            return DeviceLists{{"Built-in Mic", "USB Mic"}, {"CABLE Input", "Headphones"}, {"JACK"}};
        };
        app_ = main_app_new(AppCreation{ui, nullptr, {"ombrix-gallery"}, true, std::move(s)});
        app_->settings().start_on_launch = false;
        ui->set_look(look_for(palette_for(true)));
        // A sine between 0.1 and 0.9, the same on both channels; with no randomness, each run
        // paints the same picture.
        for (int i = 0; i < 140; ++i) {
            const float v = 0.5f + 0.4f * std::sin(i * 0.21f);
            level_history_.push_back({v, v});
        }
        // Swings between -85 and -25 dB. The flag is set above -50, where gate_th also starts, but
        // it is worked out once here and does not follow a later change of that threshold.
        for (int i = 0; i < 160; ++i) {
            const float db = -55.0f + 30.0f * std::sin(i * 0.13f);
            scope_.push_back(GateEntry{db, db, db > -50.0f});
        }
    }
    ~Gallery() override {
        if (app_) app_stop_engine(*app_);
    }

    void update(toolkit::UiContext& ui) override {
        ++frame_;
        // frame_ is 1 in the first update, so with close_after_ at 8 the close is first sent in
        // the ninth. Zero leaves the window open until something else closes it.
        if (close_after_ > 0 && frame_ > close_after_) ui.send({toolkit::CommandKind::Close});
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        // Padding and borders would shift the contents away from the fixed pixels of the layout,
        // so they are zeroed for the window and its children.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
        ImGui::Begin("##gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        // The counter doubles as the index into columns_: 1 is the dark column at x 0, 0 the light
        // one at x 600.
        for (int dark = 1; dark >= 0; --dark) {
            const Palette p = palette_for(dark == 1);
            const float x = dark ? 0.0f : kColumn;
            ImGui::SetCursorScreenPos(ImVec2(x, 0));
            ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(im(p.bg)));
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(im(p.ink)));
            // The toolkit's own widgets (the drop-down) follow the column's theme too.
            ui.set_look(look_for(p));
            // The two child names give each column its own ID scope, so controls with equal labels
            // on the two sides stay separate.
            ImGui::BeginChild(dark ? "dark" : "light", ImVec2(kColumn, size.y), false, ImGuiWindowFlags_NoScrollbar);
            column(p, x, columns_[dark]);
            ImGui::EndChild();
            ImGui::PopStyleColor(2);
        }
        ImGui::End();
        ImGui::PopStyleVar(3);
    }
    // Nothing is kept between runs; each one starts from the values in Column.
    void save(KvStore&) override {}

private:
    // Takes screen coordinates, not window ones, which is why callers add the column's x.
    static void at(float x, float y) { ImGui::SetCursorScreenPos(ImVec2(x, y)); }

    // Draws one column top to bottom at the layout's positions. ImGui keeps no values for the
    // controls, so each change is written to c and carried to the next frame there.
    void column(const Palette& p, float x, Column& c) {
        ui::text(x + kX0, 16, Anchor::LeftCenter, 11, p.dim, p.dark ? "DARK" : "LIGHT");
        const std::string theme = p.dark ? "dark" : "light";
        auto scrub = [&](const char* label, float& v, auto&& draw) {
            // A change is found by comparing the value around the draw: 60 dragged to 61 logs
            // "dark GAIN 61.0". NaN never equals itself, so without the second test a value that
            // stays NaN would be logged every frame.
            const float before = v;
            draw();
            if (!(before == v) && !(std::isnan(before) && std::isnan(v)))
                log_.note(fmt::format("{} {} {:.1f}", theme, label, v));
        };
        auto clicked = [&](const char* label, bool yes) {
            if (yes) log_.note(fmt::format("{} {} clicked", theme, label));
        };

        // The value control: at rest, disabled, at its minimum, not a number, typing, a percentage.
        at(x + kX0, kScrubY0);
        scrub("GAIN", c.gain, [&] { ink_scrub(p, "GAIN", c.gain, 0, 100, 50, " ms", true, kScrubW); });
        at(x + kX1, kScrubY0);
        scrub("DISABLED", c.off, [&] { ink_scrub(p, "DISABLED", c.off, 0, 100, 50, " ms", false, kScrubW); });
        at(x + kX0, kScrubY1);
        ink_scrub(p, "AT MIN", c.low, 0, 100, 50, " Hz", true, kScrubW);
        at(x + kX1, kScrubY1);
        ink_scrub(p, "NOT A NUMBER", c.nan, -12, 12, 0, " dB", true, kScrubW);
        // Opens the edit once, in the first frame, so later typing is not overwritten. The ID must
        // be taken here, inside the dark child, because the same label gives another ID in the
        // light one.
        if (p.dark && frame_ == 1)
            scrub_edit_state() = ScrubEditState{"42", ImGui::GetID("TYPING"), true};
        at(x + kX0, kScrubY2);
        ink_scrub(p, "TYPING", c.typed, 0, 100, 50, " ms", true, kScrubW);
        // Shows the value as a share of its 0.05 maximum: 0.02 becomes "40%", and anything below
        // 0.002 becomes "OFF". It captures nothing, so one static copy serves both columns.
        static const ValueText post{[](float v) {
                                        return v < 0.002f ? std::string("OFF") : fmt::format("{:.0f}%", v / 0.05 * 100.0);
                                    },
                                    2000.0f};
        at(x + kX1, kScrubY2);
        scrub("POST-FILTER", c.post, [&] { ink_scrub(p, "POST-FILTER", c.post, 0, 0.05f, 0.02f, "", true, kScrubW, &post); });

        // Pills: at rest, selected, disabled, disabled and selected.
        at(x + kX0, kPillY);
        clicked("PLAY", pill_button(p, "PLAY", false, true, pill_width("PLAY"), 22));
        ImGui::SameLine(0, 6);
        (void)pill_button(p, "REC", true, true, pill_width("REC"), 22);
        ImGui::SameLine(0, 6);
        clicked("OK", pill_button(p, "OK", false, false, pill_width("OK"), 22));
        ImGui::SameLine(0, 6);
        (void)pill_button(p, "DEL?", true, false, pill_width("DEL?"), 22);

        // Toggles, each pictogram on and off.
        for (int row = 0; row < 2; ++row) {
            at(x + kX0, row == 0 ? kToggleOnY : kToggleOffY);
            // Both rows use nearly the same labels; the row number keeps their IDs apart.
            ImGui::PushID(row);
            for (int i = 0; i < 6; ++i) {
                if (i) ImGui::SameLine(0, 4);
                const char* label = kToggleLabels[i];
                if (row == 1 && i == 1) label = "MUTE";
                // Refers to the column's own flag, so the log line below reads its state after the
                // call.
                bool& v = row == 0 ? c.toggles_on[i] : c.toggles_off[i];
                if (toggle_pill(p, label, v, 90, 24)) log_.note(fmt::format("{} {} {}", theme, label, v ? "on" : "off"));
            }
            ImGui::PopID();
        }

        // Window buttons, plain and active, and a split handle.
        at(x + kX0, kIconY);
        for (std::uint8_t k = 0; k <= 4; ++k) {
            if (k) ImGui::SameLine(0, 4);
            (void)icon_button(p, k, false);
        }
        for (std::uint8_t k = 0; k <= 3; ++k) {
            ImGui::SameLine(0, 4);
            // The plain buttons above already used these kinds, so the active ones get IDs of
            // their own, "##active0" to "##active3".
            const std::string id = fmt::format("##active{}", k);
            (void)icon_button(p, k, true, id.c_str());
        }
        ImGui::SameLine(0, 16);
        (void)split_handle(p.rule, p.accent, 24);

        // Choice rows, enabled and disabled.
        at(x + kX0, kOptionY);
        // The log carries the number, not the label, so AUTO appears as "buffer 0".
        if (option_row_u32(p, c.buffer, kBuffers, true)) log_.note(fmt::format("{} buffer {}", theme, c.buffer));
        at(x + kX1, kOptionY);
        // The same entries are drawn twice on this line of the column; the extra ID keeps the two
        // rows apart.
        ImGui::PushID("disabled");
        (void)option_row_u32(p, c.buffer_off, kBuffers, false);
        ImGui::PopID();

        at(x + kX0, kDeviceY);
        const std::string out_before = c.out;
        device_picker_row("g_out", "SEND TO", c.out, app_->host.device_lists.output_list, false);
        if (c.out != out_before) log_.note(fmt::format("{} send-to {}", theme, c.out));

        // The back-end row outside ASIO mode, and in ASIO mode without a driver.
        Settings& s = app_->settings();
        // The rows read the mode from the shared settings, so these are changed for the drawing
        // and put back afterwards. Without the restore, the forced ASIO mode and cleared driver
        // would carry over into the other column and later frames.
        const Settings kept = s;
        const BackendActions none{};
        at(x + kX0, kBackendY0);
        s.input_mode = InputMode::LowLatency;
        ImGui::PushID("b0");
        input_backend_row(p, *app_, none);
        ImGui::PopID();
        at(x + kX0, kBackendY1);
        s.input_mode = InputMode::Asio;
        s.asio_device.clear();
        ImGui::PushID("b1");
        input_backend_row(p, *app_, none);
        ImGui::PopID();
        s = kept;

        // Level pictures: idle, live, silent.
        for (int i = 0; i < 3; ++i) {
            // Steps of 190 put the left edges at 10, 200 and 390 in the dark column; the last
            // picture ends at 570, inside the 600 column.
            const float l = x + kX0 + i * (kMeterW + 10);
            paint_level_visualizer(ui::Rect{l, kMeterY, l + kMeterW, kMeterY + kMeterH}, p, level_history_, i == 1, i == 2,
                                   0.6f, 1.5f);
        }
        at(x + kX0, kChannelY);
        const std::array<float, 4> levels{-12, -40, -90, -90};
        input_channel_picker(p, c.channel, 4, levels);

        // Threshold scopes: the gate, and a disabled compressor.
        ImGui::PushItemWidth(kScopeW);
        at(x + kX0, kScopeY0);
        // Each scope gets a child of exactly its own size. The first ends at 604, before the
        // second starts at 616, and that one ends at 720 in a window 740 high.
        ImGui::BeginChild("gate", ImVec2(kScopeW, kScopeH), false, ImGuiWindowFlags_NoScrollbar);
        // Both scopes draw the same scope_ samples against their own threshold; threshold changes
        // are not logged.
        threshold_scope(p, scope_, c.gate_th, -18.4f, -80, true, kScopeH, true);
        ImGui::EndChild();
        at(x + kX0, kScopeY1);
        ImGui::BeginChild("comp", ImVec2(kScopeW, kScopeH), false, ImGuiWindowFlags_NoScrollbar);
        threshold_scope(p, scope_, c.comp_th, -90, -50, false, kScopeH, false);
        ImGui::EndChild();
        ImGui::PopItemWidth();
    }

    std::unique_ptr<MainApp> app_;
    Column columns_[2];
    std::vector<std::array<float, 2>> level_history_;
    std::vector<GateEntry> scope_;
    int frame_ = 0;
    int close_after_ = 0;
    EventLog log_;
};

}  // namespace
}  // namespace ombrix::gallery

int main(int argc, char** argv) {
    using namespace ombrix;
    toolkit::NativeOptions opt;
    opt.title = "Ombrix widget gallery";
    opt.width = gallery::kWidth;
    opt.height = gallery::kHeight;
    // The minimum equals the starting size, so the window cannot shrink below what the fixed
    // layout needs.
    opt.min_width = gallery::kWidth;
    opt.min_height = gallery::kHeight;
    opt.persist_ui_memory = false;
    opt.follow_system_theme = false;
    int close_after = 0;
    std::string events;
    // Stops one short of the end because an option needs a value after it; a trailing "--events"
    // is ignored, as are unknown arguments.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--screenshot") {
            opt.screenshot_path = argv[i + 1];
            // The capture frame comes before the close count of 8, so the picture is taken while
            // the window is still open.
            opt.screenshot_frame = 6;
            close_after = 8;
        } else if (a == "--events") {
            events = argv[i + 1];
        }
    }
    // The lambda borrows close_after and events from main, which outlive the run; the Gallery
    // receives its own copies.
    auto r = toolkit::run_native(opt, nullptr, [&](toolkit::CreationContext& cc) -> std::unique_ptr<toolkit::App> {
        return std::make_unique<gallery::Gallery>(cc.ui, close_after, events);
    });
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
        return 1;
    }
    return 0;
}
