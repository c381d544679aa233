/*
 * Routes each key press of the frame through the window keys, the global keys and then the keys of
 * the current view. Presses act directly on the app state and settings, in order, so one press can
 * change the view that the next one is handled in. Modifiers separate the groups: the PATCH keys
 * need Ctrl or Command, while the global and STUDIO keys need them and Alt released.
 */
#include "ui/views/shortcuts.hpp"

#include <algorithm>

#include "shell/main_app.hpp"
#include "studio/ui/reader_view.hpp"
#include "studio/ui/recording.hpp"

namespace ombrix {
namespace {

using toolkit::Key;
using toolkit::KeyPress;

void window_key(MainApp& app, toolkit::UiContext& ui, Key k) {
    if (k == Key::F11) {
        app.window_fullscreen = !app.window_fullscreen;
        ui.send({toolkit::CommandKind::Fullscreen, app.window_fullscreen});
    } else if (k == Key::Escape) {
        // Escape undoes one thing per press, in this order: with fullscreen on and a card open,
        // the first press leaves fullscreen and the second closes the card.
        if (app.window_fullscreen) {
            app.window_fullscreen = false;
            ui.send({toolkit::CommandKind::Fullscreen, false});
        } else if (app.open_card != kNoCard) {
            app.open_card = kNoCard;
        } else if (app.patch.canvas_menu.open) {
            app.patch.canvas_menu.open = false;
        } else if (app.canvas.pin_drag) {
            // The click mode belongs to the drag, so the two are cleared together and the next
            // drag starts afresh.
            app.canvas.pin_drag.reset();
            app.canvas.pin_drag_click_mode = false;
        }
    }
}

void global_key(MainApp& app, Key k) {
    Settings& s = app.settings();
    switch (k) {
        case Key::Num1: app.view = ViewMode::Patch; break;
        case Key::Num2: app.view = ViewMode::Studio; break;
        case Key::Num3: app.view = ViewMode::Zen; break;
        case Key::M: s.muted = !s.muted; break;
        case Key::B: s.bypass = !s.bypass; break;
        case Key::H: s.monitor_on = !s.monitor_on; break;
        default: break;
    }
}

void patch_key(MainApp& app, const KeyPress& k) {
    Settings& s = app.settings();
    PatchState& ps = app.patch;
    switch (k.key) {
        case Key::Z: k.shift ? redo_patch(s, ps) : undo_patch(s, ps); break;
        case Key::Y: redo_patch(s, ps); break;
        case Key::A:
            // Cleared first, so nodes already selected are not listed twice.
            ps.selected_nodes.clear();
            for (const auto& n : s.graph_nodes) ps.selected_nodes.push_back(n.id);
            break;
        case Key::C: copy_patch_selection(s, ps); break;
        case Key::X:
            // The copy has to come first, while the selected nodes are still in the graph.
            copy_patch_selection(s, ps);
            delete_selected_nodes(s, ps, true);  // every road that removes nodes splices
            break;
        case Key::V: paste_patch_clipboard(s, ps); break;
        case Key::D:
            // Duplicating goes through the same copy and paste as C and V, so it replaces what was
            // copied before.
            copy_patch_selection(s, ps);
            paste_patch_clipboard(s, ps);
            break;
        default: break;
    }
}

// The keys turn pages as the buttons do, without scrolling the sheet.
void turn_page(MainApp& app, bool forward) {
    const auto& pages = app.reader_document.pages;
    // The remembered page may lie beyond a document that became shorter: page 9 of a four-page
    // document counts as 3, and going back leads to 2. An empty document counts as page 0, which
    // also keeps size() - 1 from wrapping.
    const std::uint64_t page = pages.empty() ? 0 : std::min<std::uint64_t>(app.reader_follow.page, pages.size() - 1);
    // The page is unsigned, so going back from 0 stays at 0 instead of wrapping. The next page is
    // passed on without an upper limit here.
    turn_reader_page(app, forward ? page + 1 : (page > 0 ? page - 1 : 0), false);
}

void studio_key(MainApp& app, Key k) {
    switch (k) {
        case Key::Space: toggle_recording(app); break;
        case Key::R: retake_sentence(app.reader_follow, app.reader_document); break;
        case Key::Left:
        case Key::PageUp: turn_page(app, false); break;
        case Key::Right:
        case Key::PageDown: turn_page(app, true); break;
        default: break;
    }
}

}  // namespace

void handle_shortcuts(MainApp& app, toolkit::UiContext& ui, const std::vector<KeyPress>& presses) {
    // Without this, typing an M in a text field would also mute the output.
    if (ui.wants_keyboard()) return;
    for (const KeyPress& k : presses) {
        const bool command = k.ctrl || k.command;
        // Window keys work in every view and with any modifiers held.
        window_key(app, ui, k.key);
        // Runs before the view tests, so those already see a view changed by this press.
        if (!k.alt && !command) global_key(app, k.key);
        if (app.view == ViewMode::Patch && command) patch_key(app, k);
        if (app.view == ViewMode::Studio && !k.alt && !command) studio_key(app, k.key);
    }
}

}  // namespace ombrix
