#pragma once
// A horizontal row laid out by hand: items left to right with 4 points between them, each
// centred on the row's height (at least the toolkit's interaction height); a wrapping row starts
// a new line 4 points lower when the next item does not fit. The cursor ends under the row.
#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace ombrix::ui {

class Row {
public:
    Row(float height, bool wrap) : wrap_(wrap), line_h_(std::max(height, ImGui::GetFrameHeight())) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        left_ = x_ = at.x;
        y_ = at.y;
        right_ = at.x + ImGui::GetContentRegionAvail().x;
    }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    // Puts the cursor where the next item, w × h, goes.
    void place(float w, float h) {
        if (wrap_ && x_ > left_ && x_ + w > right_) {
            y_ += line_h_ + 4;
            x_ = left_;
        }
        ImGui::SetCursorScreenPos(ImVec2(x_, std::round(y_ + (line_h_ - h) / 2)));
        x_ += w + 4;
    }
    // Extra space before the next item.
    void skip(float w) { x_ += w; }
    ~Row() {
        ImGui::SetCursorScreenPos(ImVec2(left_, y_ + line_h_));
        ImGui::Dummy(ImVec2(0, 0));
    }

private:
    bool wrap_;
    float line_h_;
    float left_ = 0, right_ = 0, x_ = 0, y_ = 0;
};

// Vertical space of h points (the rows' own item spacing is 0).
inline void vgap(float h) { ImGui::Dummy(ImVec2(0, h)); }

}  // namespace ombrix::ui
