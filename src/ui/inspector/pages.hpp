#pragma once
// The inspector's pages and the row helpers they share (inside the inspector only).
#include <string_view>

#include "shell/main_app.hpp"
#include "shell/palette.hpp"
#include "ui/inspector/inspector.hpp"

namespace ombrix::ui::inspector {

// Everything a page reads besides the application: the width measured once at entry and the
// height budget of the displays.
struct PageFrame {
    MainApp& app;
    const Palette& p;
    const InspectorActions& actions;
    float avail = 0;
    float h = 0;
};

// Items placed left to right in a row of a fixed height, each centred on it, 6 points apart.
class Row {
public:
    explicit Row(float height);
    // Puts the layout cursor where the next item of height `item_h` goes.
    void at(float item_h);
    // Puts it `item_w` points left of the row's right end (or of the last item placed from there).
    void from_right(float item_w, float item_h, float gap = 6.0f);
    // Moves past the item just laid out.
    void next(float gap = 6.0f);
    // The cursor to the start of the next line of the page.
    void end();
    [[nodiscard]] float left() const { return l_; }
    [[nodiscard]] float right() const { return r_; }
    [[nodiscard]] float x() const { return x_; }

private:
    float l_, t_, h_, r_, x_, rx_;
};

void gap(float points);
// A heading in the strong style as a laid-out item.
void heading(std::string_view s);
// A text line as an item (the hint and help lines, the status labels).
void label(std::string_view s, float size, Color c, float row_h = 0);
// Records the last item under `name` in the control map, when one is set.
void note(std::string_view name);

void input_page(PageFrame& f);
void output_page(PageFrame& f);
void delete_row(PageFrame& f, std::uint32_t node);
void lowcut_page(PageFrame& f);
void gate_page(PageFrame& f);
void deess_page(PageFrame& f);
void comp_page(PageFrame& f);
void limiter_page(PageFrame& f);
void denoise_page(PageFrame& f);

}  // namespace ombrix::ui::inspector
