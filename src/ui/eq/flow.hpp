#pragma once
// A row of fixed-size items laid left to right and centred on the row's height; a wrapping row
// starts a new line, 4 px lower, when the next item would pass the right edge.
#include <imgui.h>

#include <algorithm>

namespace ombrix::ui {

class ItemRow {
public:
    ItemRow(float left, float top, float right, float row_h, bool wrap, float gap = 4)
        : left_(left), right_(right), x_(left), y_(top), row_h_(row_h), gap_(gap), wrap_(wrap) {}
    // Places the cursor for an item w × h.
    void place(float w, float h) {
        if (wrap_ && x_ > left_ && x_ + w > right_) {
            x_ = left_;
            y_ += row_h_ + gap_;
        }
        ImGui::SetCursorScreenPos(ImVec2(x_, y_ + std::max(0.0f, (row_h_ - h) * 0.5f)));
        x_ += w + gap_;
    }
    void space(float w) { x_ += w; }
    // The top of the line below the row.
    [[nodiscard]] float bottom() const { return y_ + row_h_; }

private:
    float left_, right_, x_, y_, row_h_, gap_;
    bool wrap_;
};

}  // namespace ombrix::ui
