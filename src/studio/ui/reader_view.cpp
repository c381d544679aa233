/*
 * Builds the studio screen afresh each frame: studio_split sizes the two columns from the stored
 * ratio, fills the left one through reader_pane and hands the right one to studio_column_pane. The
 * reader pane shows either the script with its toolbar, status bar and page sheet, or a level
 * display for singing. Controls write straight into app and its settings, and since the toolbar
 * and status bar run before the sheet, a new cursor or scroll request shows in the same frame.
 * Cursor and page in app.reader_follow are the shared state, and turn_reader_page changes them
 * together.
 */
#include "studio/ui/reader_view.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "shell/main_app.hpp"
#include "studio/ui/reader_load.hpp"
#include "studio/ui/reader_page.hpp"
#include "studio/ui/studio_column.hpp"
#include "ui/views/central_panel.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix {

namespace {

// ImGui adds its item spacing after the dummy, so that is taken off first and the cursor moves
// down by h in total. A gap smaller than the spacing still moves by the spacing: h 4 with spacing
// 8 gives 8.
void vgap(float h) { ImGui::Dummy(ImVec2(0, std::max(h - ImGui::GetStyle().ItemSpacing.y, 0.0f))); }

// Reserves the space in the layout and returns it as a rounded screen rectangle, for things
// painted by hand that ImGui would otherwise not know about.
ui::Rect place(float w, float h) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, h));
    return ui::round_rect({p.x, p.y, p.x + w, p.y + h});
}

// Next in the row when it fits, else at the start of a new row: at the narrowest window the
// toolbar is wider than the column.
void next_in_row(float w) {
    // GetItemRectMax describes the item submitted last, so this must run directly between two
    // buttons, with w being the width of the one to come. Without SameLine, ImGui starts a new row
    // by itself.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetItemRectMax().x + spacing + w;
    if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
}

void reader_toolbar(MainApp& app, const Palette& pal) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    const float label_w = ui::text_size(9.5f, "READ:").x;
    // The sample buttons narrow a little before anything has to move to a second row.
    const float rest = label_w + 60 + 54 + 48 + 26 + 26 + 9 * 4 + 4;  // 4 px for rounding
    // Ten items leave nine gaps of 4 px. With a label 30 px wide, rest is 284, so 520 px available
    // give each sample button 59. Below 508 px the buttons stay at 56 and next_in_row starts to
    // wrap.
    const float sample_w = std::clamp((ImGui::GetContentRegionAvail().x - rest) / 4, 56.0f, 64.0f);
    const ui::Rect lr = place(label_w, 22);
    ui::text(lr.l, lr.cy(), ui::Anchor::LeftCenter, 9.5f, pal.dim, "READ:");
    for (const ReaderSample& s : reader_samples()) {
        next_in_row(sample_w);
        // A sample counts as selected by its title alone; its text is not compared.
        if (ui::pill_button(pal, s.label, app.reader_document.title == s.title, true, sample_w, 22))
            set_reader_document(app, std::string(s.title), std::string(s.text), "");
    }
    next_in_row(60);
    // The button is off while picker_job holds a receiver, so a second dialog cannot replace the
    // first one's answer.
    if (ui::pill_button(pal, "OPEN\u2026", true, !app.picker_job, 60, 22)) app.picker_job = spawn_file_picker();
    next_in_row(54);
    if (ui::pill_button(pal, "PASTE", false, true, 54, 22)) paste_reader_text(app, ImGui::GetClipboardText());
    next_in_row(48);
    if (ui::pill_button(pal, app.reader_editing ? "DONE" : "EDIT", app.reader_editing, true, 48, 22)) {
        if (app.reader_editing) {
            finish_reader_edit(app);
        } else {
            // The editor works on a copy, so the page and the recogniser keep the old text until
            // DONE.
            app.reader_edit_text = app.reader_document.text;
            app.reader_editing = true;
        }
    }
    float& size = app.settings().reader_font_size;
    next_in_row(26);
    if (ui::pill_button(pal, "A-", false, true, 26, 22)) size = reader_font_step(size, -1.5f);
    next_in_row(26);
    if (ui::pill_button(pal, "A+", false, true, 26, 22)) size = reader_font_step(size, 1.5f);
    ImGui::PopStyleVar();
}

void follow_status_bar(MainApp& app, const Palette& pal) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(5, ImGui::GetStyle().ItemSpacing.y));
    const FollowBadge b = follow_badge(app.reader_follow, app.settings().reader_follow_voice);
    const ui::Rect r = place(94, 24);
    // A word lock and listening get a solid fill with white ink; the ready state falls back to the
    // panel colour with dim ink.
    const Color fill = b == FollowBadge::WordLock ? pal.live : b == FollowBadge::Listening ? pal.accent : pal.panel;
    const Color edge = b == FollowBadge::WordLock ? pal.live : b == FollowBadge::Listening ? pal.accent : pal.rule;
    const Color ink = b == FollowBadge::Ready ? pal.dim : ui::kWhite;
    ui::fill_rect(r, fill);
    ui::stroke_inside(r, edge, 1.5f);
    ui::circle_filled(r.l + 10, r.cy(), 3, ink);
    ui::text(r.l + 17, r.cy(), ui::Anchor::LeftCenter, 9.5f, ink, follow_badge_label(b));

    ImGui::SameLine();
    // The 160 px kept free are the two buttons and their gaps: 5 + 74 + 5 + 76. In a narrow column
    // the field stops shrinking at 120 px.
    const float hw = std::max(ImGui::GetContentRegionAvail().x - 160, 120.0f);
    const ui::Rect h = place(hw, 24);
    ui::fill_rect(h, pal.panel);
    ui::stroke_inside(h, pal.rule, 1.0f);
    // Heard speech can be longer than the field, and the clip stops it from running under the
    // buttons. It must be popped before they are drawn.
    ImGui::GetWindowDrawList()->PushClipRect(ImVec2(h.l + 2, h.t + 2), ImVec2(h.r - 2, h.b - 2), true);
    if (app.reader_follow.heard.empty())
        ui::text(h.l + 8, h.cy(), ui::Anchor::LeftCenter, 10, pal.dim,
                 "Speak any words on the page \u2014 highlights lock to your real speech");
    else
        ui::text(h.l + 8, h.cy(), ui::Anchor::LeftCenter, 10, pal.ink, "HEARD: \"" + app.reader_follow.heard + "\"");
    ImGui::GetWindowDrawList()->PopClipRect();

    ImGui::SameLine();
    ui::toggle_pill(pal, "FOLLOW", app.settings().reader_follow_voice, 74, 24);
    ImGui::SameLine();
    if (ui::pill_button(pal, "RETAKE", false, true, 76, 24)) {
        retake_sentence(app.reader_follow, app.reader_document);
        // The page drawn later in this frame picks the request up; while the editor is open it
        // waits until the page is back.
        app.reader_scroll_request = true;
    }
    ImGui::PopStyleVar();
}

void reader_sheet(MainApp& app, const Palette& pal, std::uint64_t page, float sheet_w, float c) {
    // The group makes the whole sheet one item, so that the caller can read its bottom edge from
    // GetItemRectMax.
    ImGui::BeginGroup();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(sheet_w, 16));
    ui::text(p.x, p.y + 8, ui::Anchor::LeftCenter, 11, pal.ink, app.reader_document.title);
    ui::text(p.x + sheet_w, p.y + 8, ui::Anchor::RightCenter, 9, pal.dim,
             "CLICK WORD TO JUMP \u00B7 R = RETAKE \u00B7 DROP ANY FILE");
    const ImVec2 q = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(sheet_w, 3));
    ui::line(q.x, q.y + 1, q.x + sheet_w, q.y + 1, pal.rule, 1.0f);
    const float visible = std::max(c - 62, 140.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    // The page number is part of the ID, so ImGui keeps a separate scroll position for each page.
    const std::string id = fmt::format("book_sheet_scroll{}", page);
    if (ImGui::BeginChild(id.c_str(), ImVec2(sheet_w, visible), false)) paint_reader_page(app, pal, page, visible);
    // ImGui wants EndChild even when BeginChild returned false; only the content may be skipped.
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::EndGroup();
}

void reader_page_nav(MainApp& app, const Palette& pal, std::uint64_t page) {
    const auto& doc = app.reader_document;
    const std::uint64_t pages = std::max<std::uint64_t>(doc.pages.size(), 1);
    // Pages count from zero here. The test before page - 1 matters because the type is unsigned
    // and would wrap on the first page.
    if (ui::pill_button(pal, "\u25C2 PREV PAGE", false, page > 0, 92, 24)) turn_reader_page(app, page > 0 ? page - 1 : 0);
    ImGui::SameLine();
    // The 98 px leave room for the 92 px NEXT button and the gap before it.
    const ui::Rect r = place(std::max(ImGui::GetContentRegionAvail().x - 98, 160.0f), 24);
    ui::fill_rect(r, pal.panel);
    ui::stroke_inside(r, pal.rule, 1.0f);
    ui::text(r.cx(), r.cy(), ui::Anchor::Center, 10, pal.dim,
             page_nav_text(page, pages, app.reader_follow.cursor, doc.words.size()));
    ImGui::SameLine();
    if (ui::pill_button(pal, "NEXT PAGE \u25B8", false, page + 1 < pages, 92, 24)) turn_reader_page(app, page + 1);
}

void reader_pane(MainApp& app, const Palette& pal, float w, float h, bool engine_running) {
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(w - 18, 0));
    if (app.studio_mode == kStudioAudiobook || app.lyrics_on) {
        reader_toolbar(app, pal);
        vgap(4);
        follow_status_bar(app, pal);
        if (app.reader_message) {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(10, 14));
            ui::text(p.x, p.y + 7, ui::Anchor::LeftCenter, 10, app.reader_message_is_error ? pal.accent : pal.live,
                     *app.reader_message);
        }
        vgap(4);
        const float c = std::max(h - 124, 200.0f);
        if (!app.reader_editing) {
            const auto& doc = app.reader_document;
            // The stored page may lie past the end of the document, so it is limited for display
            // only; reader_follow itself is not changed here.
            const std::uint64_t page = doc.pages.empty() ? 0 : std::min<std::uint64_t>(app.reader_follow.page, doc.pages.size() - 1);
            // The sheet: a panel frame with 18 px side and 12 px top and bottom margins.
            ImDrawList* dl = ImGui::GetWindowDrawList();
            const ImVec2 top = ImGui::GetCursorScreenPos();
            const float aw = ImGui::GetContentRegionAvail().x;
            // The frame's height is known only after the sheet has been laid out, yet it has to
            // lie beneath it. The sheet therefore goes to channel 1 first, the frame to channel 0
            // afterwards, and the merge puts channel 0 underneath.
            dl->ChannelsSplit(2);
            dl->ChannelsSetCurrent(1);
            ImGui::SetCursorScreenPos(ImVec2(top.x + 18, top.y + 12));
            reader_sheet(app, pal, page, aw - 38, c);
            const float bottom = ImGui::GetItemRectMax().y + 12;
            dl->ChannelsSetCurrent(0);
            const ui::Rect frame = ui::round_rect({top.x, top.y, top.x + aw, bottom});
            ui::fill_rect(frame, pal.panel);
            ui::stroke_inside(frame, pal.rule, 1.5f);
            dl->ChannelsMerge();
            // The sheet's group ended inside the margins, so the cursor is put at the frame's
            // lower edge before the navigation row follows.
            ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
            vgap(4);
            reader_page_nav(app, pal, page);
        } else {
            const float eh = std::max(h - 124, 200.0f);
            ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
            if (ImGui::BeginChild("##script-editor-scroll", ImVec2(0, eh), false)) {
                const float rows = ImGui::GetTextLineHeight() * 18 + ImGui::GetStyle().FramePadding.y * 2;
                ImGui::InputTextMultiline("##script-editor", &app.reader_edit_text,
                                          ImVec2(ImGui::GetContentRegionAvail().x, rows));
            }
            ImGui::EndChild();
            ImGui::PopStyleColor();
        }
    } else {
        const Settings& s = app.settings();
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(10, 16));
        ui::text(p.x, p.y + 8, ui::Anchor::LeftCenter, 12, pal.ink, fmt::format("SINGING // CH {}", s.input_channel));
        ImGui::SameLine(0, 8);
        ui::toggle_pill(pal, "LYRICS", app.lyrics_on, 78, 22);
        vgap(6);
        const ui::Rect r = place(ImGui::GetContentRegionAvail().x, std::max(ImGui::GetContentRegionAvail().y - 80, 220.0f));
        // Maps -60..0 dB to 0..1, so -15 dB gives 0.75; levels outside the range stick to its
        // ends.
        const float level = std::clamp((app.meters.out_level_db + 60.0f) / 60.0f, 0.0f, 1.0f);
        ui::paint_level_visualizer(r, pal, app.meters.level_history.entries(), engine_running, s.muted, level, app.anim_time);
        ui::stroke_inside(r, pal.rule, 1.5f);
    }
    ImGui::EndGroup();
}

}  // namespace

// The 14 px are the strip between the columns, which belongs to neither. With left 500, drag 43
// and 1014 px available the ratio is 543 / 1000 = 0.543. The lower limit of 1 keeps the division
// valid in a tiny window, and the clamp keeps both columns usable.
float studio_ratio_after_drag(float left, float drag, float available) {
    return std::clamp((left + drag) / std::max(available - 14, 1.0f), 0.42f, 0.78f);
}

std::string page_nav_text(std::uint64_t page, std::uint64_t pages, std::uint64_t cursor, std::uint64_t words) {
    const std::uint64_t n = std::max<std::uint64_t>(words, 1);
    // The cursor counts from zero, so one is added: cursor 224 of 450 words gives 225 * 100 / 450
    // = 50. The cap holds when the cursor stands past the last word. An empty document counts as
    // one word and shows 001 / 001.
    const std::uint64_t pct = std::min<std::uint64_t>((cursor + 1) * 100 / n, 100);
    return fmt::format("PAGE {:02} / {:02}  \u00B7  WORD {:03} / {:03}  \u00B7  {:>3}%", page + 1, pages, cursor + 1, n, pct);
}

// The clamp follows the step, so the ends need not be whole steps: 27.5 goes up to 28, and the
// next step down gives 26.5.
float reader_font_step(float size, float step) { return std::clamp(size + step, 13.0f, 28.0f); }

FollowBadge follow_badge(const ReaderFollow& f, bool follow_voice) {
    // A recent lock is shown before anything else, even when voice following is switched off.
    if (f.lock_glow > 0) return FollowBadge::WordLock;
    if (f.listening && follow_voice) return FollowBadge::Listening;
    return FollowBadge::Ready;
}

const char* follow_badge_label(FollowBadge b) {
    switch (b) {
        case FollowBadge::WordLock: return "WORD LOCK";
        case FollowBadge::Listening: return "LISTENING";
        case FollowBadge::Ready: return "READY";
    }
    return "READY";
}

void turn_reader_page(MainApp& app, std::uint64_t p, bool scroll) {
    const auto& doc = app.reader_document;
    // Handled apart because there is no first word to point at and size() - 1 would wrap.
    if (doc.pages.empty()) {
        app.reader_follow.cursor = 0;
        app.reader_follow.page = 0;
    } else {
        p = std::min<std::uint64_t>(p, doc.pages.size() - 1);
        app.reader_follow.page = p;
        app.reader_follow.cursor = doc.pages[p].start;
    }
    // With scroll false a request that is already pending stays in force.
    if (scroll) app.reader_scroll_request = true;
}

void studio_split(MainApp& app, const Palette& pal, float width, float height) {
    const StudioColumns sw = studio_columns(width, app.settings().studio_split_ratio);
    const bool engine_running = running_recorder(app.host) != nullptr;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));

    // Left column: a well-coloured frame with an 8 px margin around the reader.
    const ui::Rect frame = ui::round_rect({origin.x, origin.y, origin.x + sw.left, origin.y + height});
    ui::fill_rect(frame, pal.well);
    ui::stroke_inside(frame, pal.rule, 1.5f);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 8, origin.y + 8));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    // The pane takes 18 px off its width again for its first spacer, so the two cancel and the
    // content is as wide as this child.
    if (ImGui::BeginChild("##reader-column", ImVec2(sw.left - 16, height - 16), false, ImGuiWindowFlags_NoScrollbar))
        reader_pane(app, pal, sw.left - 16 + 18, height - 16, engine_running);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    ImGui::SetCursorScreenPos(ImVec2(origin.x + sw.left + 4, origin.y));
    const float dx = ui::split_handle(pal.rule, pal.accent, height, "##studio-split");
    // The threshold leaves the setting alone while the handle rests. The columns of this frame are
    // already sized, so the new ratio shows in the next one.
    if (std::fabs(dx) > 0.01f) app.settings().studio_split_ratio = studio_ratio_after_drag(sw.left, dx, width);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + sw.left + 14, origin.y));
    studio_column_pane(app, pal, sw.right, height);
    ImGui::PopStyleVar();
}

}  // namespace ombrix
