/*
 * Opens a GLFW window with an OpenGL context, sets up Dear ImGui on it and drives an App until the
 * window closes. Each pass of the loop sleeps or polls, applies queued window commands, publishes
 * a WindowInfo to the shared UiContext, runs the app's update, paints if the window is shown, then
 * applies the commands that update sent. GLFW callbacks reach the loop's state through the window
 * user pointer and only record drops, key presses and close requests for the next frame. Start-up
 * and teardown depend on order: the app is created after, and destroyed before, the ImGui and
 * OpenGL state it draws with.
 */
#include "platform/toolkit/native.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/toolkit/system_theme.hpp"

namespace ombrix::toolkit {
namespace {

// Holds the latest GLFW error only. GLFW calls report failure by a null or false result, so
// run_native takes the reason from here.
std::string g_glfw_error;

// The code is printed in hex because GLFW's header lists its codes that way: 65543 appears as
// 0x10007.
void on_glfw_error(int code, const char* text) { g_glfw_error = fmt::format("{} (GLFW error {:#x})", text, code); }

// Lives on run_native's stack and is shared with the GLFW callbacks, which run inside the event
// polling calls on the same thread, so it needs no lock.
struct LoopState {
    std::shared_ptr<UiContext> ui;
    // Drops and keys pile up between frames and are swapped into one WindowInfo, so the app sees
    // each of them in a single frame.
    std::vector<std::string> drops;
    std::vector<KeyPress> keys;
    // Set by the close callback and kept until the app has had a frame in which to answer with
    // CancelClose.
    bool close_requested = false;
    // Position x, y and size w, h from just before fullscreen, needed to put the window back.
    int fullscreen_restore[4] = {0, 0, 0, 0};
    // Manual move and resize: no window decorations means we drive them ourselves.
    bool dragging = false, resizing = false;
    // Pointer position in screen coordinates at the start of the grab; the window's size and
    // position at that moment follow below.
    double grab_x = 0, grab_y = 0;
    int grab_w = 0, grab_h = 0, grab_wx = 0, grab_wy = 0;
    // Negative means no log, either because no path was given or because the open failed.
    int command_log_fd = -1;
};

ImVec4 v4(const Rgba& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Maps the look onto Dear ImGui's style. It has one outline colour for windows and widgets, so
// the widgets' resting outline wins there; hover and selection use the fills it has.
void apply_look(const Look& l) {
    // A fresh style rather than the current one, so nothing from an earlier look survives. Colours
    // not assigned below keep ImGui's stock dark or light value.
    ImGuiStyle style;
    if (l.dark) ImGui::StyleColorsDark(&style);
    else ImGui::StyleColorsLight(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = v4(l.window_bg);
    c[ImGuiCol_ChildBg] = v4(l.panel_bg);
    c[ImGuiCol_PopupBg] = v4(l.window_bg);
    c[ImGuiCol_MenuBarBg] = v4(l.panel_bg);
    c[ImGuiCol_TableRowBgAlt] = v4(l.faint_bg);
    c[ImGuiCol_FrameBg] = v4(l.extreme_bg);
    // Hovered and active frames repeat the resting fill, so an input field does not change colour
    // under the pointer.
    c[ImGuiCol_FrameBgHovered] = v4(l.extreme_bg);
    c[ImGuiCol_FrameBgActive] = v4(l.extreme_bg);
    c[ImGuiCol_Border] = v4(l.inactive_stroke);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Text] = v4(l.inactive_text);
    c[ImGuiCol_Button] = v4(l.inactive_fill);
    // Hovering leaves a button's fill alone; only pressing it switches to the selection fill.
    c[ImGuiCol_ButtonHovered] = v4(l.inactive_fill);
    c[ImGuiCol_ButtonActive] = v4(l.selection_fill);
    c[ImGuiCol_Header] = v4(l.selection_fill);
    c[ImGuiCol_HeaderHovered] = v4(l.selection_fill);
    c[ImGuiCol_HeaderActive] = v4(l.selection_fill);
    c[ImGuiCol_TextSelectedBg] = v4(l.selection_fill);
    c[ImGuiCol_NavHighlight] = v4(l.hovered_stroke);
    c[ImGuiCol_SliderGrab] = v4(l.hovered_stroke);
    c[ImGuiCol_SliderGrabActive] = v4(l.hovered_stroke);
    c[ImGuiCol_CheckMark] = v4(l.hovered_stroke);
    c[ImGuiCol_ScrollbarBg] = v4(l.panel_bg);
    style.WindowBorderSize = l.window_stroke_width;
    style.PopupBorderSize = l.window_stroke_width;
    style.FrameBorderSize = l.inactive_stroke_width;
    style.WindowRounding = l.window_rounding;
    style.ChildRounding = l.window_rounding;
    style.PopupRounding = l.menu_rounding;
    style.FrameRounding = 0;
    style.GrabRounding = 0;
    style.ScrollbarRounding = 0;
    style.TabRounding = 0;
    // Needs a current ImGui context, which is why run_native installs this function after creating
    // the context and removes it before destroying it.
    ImGui::GetStyle() = style;
}

// The line goes out in one write on a descriptor opened for appending, so it lands at the end of
// the file. A failed write is ignored, since logging must not disturb the window.
void log_command(const LoopState& st, const WindowCommand& c) {
    if (st.command_log_fd < 0) return;
    const std::string line = describe(c) + "\n";
    [[maybe_unused]] auto n = ::write(st.command_log_fd, line.data(), line.size());
}

// Binary PPM, rows from the top.
void write_screenshot(const std::string& path, int w, int h) {
    std::vector<unsigned char> px(std::size_t(w) * h * 4);
    // No padding between rows, as the index arithmetic below assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // Written under a temporary name and renamed after a successful close, so a reader waiting for
    // the final path does not pick up a half-written file.
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    // OpenGL returns the bottom row first, so the rows are walked backwards. For a 2 by 2 image
    // the first pixel written is at byte (1 * 2 + 0) * 4 = 8. Three of its four bytes are written,
    // because PPM has no alpha.
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) std::fwrite(&px[(std::size_t(y) * w + x) * 4], 1, 3, f);
    const bool ok = std::fclose(f) == 0;
    if (ok) std::rename(tmp.c_str(), path.c_str());
}

// Whether this frame brought pointer, wheel, key or text input.
bool frame_has_input(const ImGuiIO& io) {
    // Must run between NewFrame, which works out deltas and clicks, and Render, which ends the
    // frame and clears the wheel and the typed characters.
    if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.MouseWheel != 0 || io.MouseWheelH != 0) return true;
    if (!io.InputQueueCharacters.empty()) return true;
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
        if (io.MouseClicked[b] || io.MouseReleased[b]) return true;
    // A duration of exactly 0 marks the frame a key went down; a key now up whose previous
    // duration was not negative was released in this frame. A key simply held counts as no input.
    for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
        if (io.KeysDownDuration[k] == 0.0f || (!io.KeysDown[k] && io.KeysDownDurationPrev[k] >= 0.0f)) return true;
    return false;
}

// The first font added becomes ImGui's default, so the regular face or the built-in fallback goes
// in first. The bold face is second when its file exists; otherwise the atlas has one font.
void load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    // Static because ImGui keeps the pointer and reads the ranges later, when it builds the atlas.
    // Pairs are inclusive and the zero ends the list.
    static const ImWchar ranges[] = {
        0x0020, 0x00FF,  // Latin-1
        0x0100, 0x017F,  // Latin Extended-A
        0x2010, 0x2027,  // general punctuation (dashes, quotes, ellipsis)
        0x00B7, 0x00B7, 0x00D7, 0x00D7, 0x00B1, 0x00B1,
        0x221E, 0x221E,  // infinity
        0x25C2, 0x25C2, 0x25B8, 0x25B8,
        0,
    };
    const char* regular = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    const char* bold = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
    // Existence is checked first because ImGui treats a font file it cannot open as an error; the
    // error_code form keeps a failed check from throwing.
    std::error_code ec;
    if (std::filesystem::exists(regular, ec)) io.Fonts->AddFontFromFileTTF(regular, 13.0f, nullptr, ranges);
    else io.Fonts->AddFontDefault();
    if (std::filesystem::exists(bold, ec)) io.Fonts->AddFontFromFileTTF(bold, 13.0f, nullptr, ranges);
}

bool info_minimized(GLFWwindow* w) { return glfwGetWindowAttrib(w, GLFW_ICONIFIED) != 0; }

// Keys without a case give nullopt and never reach WindowInfo::key_presses, though ImGui still
// receives them through its own back-end. A new shortcut key needs a case here.
std::optional<Key> key_of(int glfw_key) {
    switch (glfw_key) {
        case GLFW_KEY_1: return Key::Num1;
        case GLFW_KEY_2: return Key::Num2;
        case GLFW_KEY_3: return Key::Num3;
        case GLFW_KEY_A: return Key::A;
        case GLFW_KEY_B: return Key::B;
        case GLFW_KEY_C: return Key::C;
        case GLFW_KEY_D: return Key::D;
        case GLFW_KEY_H: return Key::H;
        case GLFW_KEY_M: return Key::M;
        case GLFW_KEY_R: return Key::R;
        case GLFW_KEY_V: return Key::V;
        case GLFW_KEY_X: return Key::X;
        case GLFW_KEY_Y: return Key::Y;
        case GLFW_KEY_Z: return Key::Z;
        case GLFW_KEY_SPACE: return Key::Space;
        case GLFW_KEY_LEFT: return Key::Left;
        case GLFW_KEY_RIGHT: return Key::Right;
        case GLFW_KEY_PAGE_UP: return Key::PageUp;
        case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
        case GLFW_KEY_ESCAPE: return Key::Escape;
        case GLFW_KEY_F11: return Key::F11;
        default: return std::nullopt;
    }
}

// Runs on the loop's thread, where GLFW wants its window calls. The command is logged before it is
// tried, so the log also shows commands that change nothing, such as fullscreen when already
// fullscreen.
void apply(GLFWwindow* w, LoopState& st, const WindowCommand& c) {
    log_command(st, c);
    switch (c.kind) {
        case CommandKind::Close: glfwSetWindowShouldClose(w, GLFW_TRUE); break;
        case CommandKind::CancelClose:
            // GLFW raises its own flag before it calls the close callback, so both that flag and
            // ours must be lowered to keep the window open.
            glfwSetWindowShouldClose(w, GLFW_FALSE);
            st.close_requested = false;
            break;
        case CommandKind::Visible: c.value ? glfwShowWindow(w) : glfwHideWindow(w); break;
        case CommandKind::Focus: glfwFocusWindow(w); break;
        case CommandKind::Minimized: c.value ? glfwIconifyWindow(w) : glfwRestoreWindow(w); break;
        case CommandKind::Maximized: c.value ? glfwMaximizeWindow(w) : glfwRestoreWindow(w); break;
        case CommandKind::Fullscreen: {
            GLFWmonitor* now = glfwGetWindowMonitor(w);
            // Skipped when already fullscreen; otherwise the saved geometry would be overwritten
            // with the monitor's and the old size lost.
            if (c.value && !now) {
                GLFWmonitor* m = glfwGetPrimaryMonitor();
                const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
                if (m && mode) {
                    // Has to be read before the switch, while the window still has its normal
                    // geometry. With no monitor or video mode the window stays as it is.
                    glfwGetWindowPos(w, &st.fullscreen_restore[0], &st.fullscreen_restore[1]);
                    glfwGetWindowSize(w, &st.fullscreen_restore[2], &st.fullscreen_restore[3]);
                    glfwSetWindowMonitor(w, m, 0, 0, mode->width, mode->height, mode->refreshRate);
                }
            } else if (!c.value && now) {
                glfwSetWindowMonitor(w, nullptr, st.fullscreen_restore[0], st.fullscreen_restore[1],
                                     st.fullscreen_restore[2], st.fullscreen_restore[3], 0);
            }
            break;
        }
        case CommandKind::BeginResizeSE:
        case CommandKind::StartDrag: {
            // GLFW gives the cursor relative to the window, so the window position is added to get
            // a screen point that stays meaningful while the window moves.
            double cx = 0, cy = 0;
            glfwGetCursorPos(w, &cx, &cy);
            int wx = 0, wy = 0;
            glfwGetWindowPos(w, &wx, &wy);
            st.grab_x = wx + cx;
            st.grab_y = wy + cy;
            st.grab_wx = wx;
            st.grab_wy = wy;
            glfwGetWindowSize(w, &st.grab_w, &st.grab_h);
            st.resizing = c.kind == CommandKind::BeginResizeSE;
            st.dragging = !st.resizing;
            break;
        }
    }
}

// Called after every poll. The grab ends once the left button is seen up, so no command is needed
// to stop it.
void follow_grab(GLFWwindow* w, LoopState& st) {
    if (!st.dragging && !st.resizing) return;
    if (glfwGetMouseButton(w, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
        st.dragging = st.resizing = false;
        return;
    }
    double cx = 0, cy = 0;
    glfwGetCursorPos(w, &cx, &cy);
    int wx = 0, wy = 0;
    glfwGetWindowPos(w, &wx, &wy);
    // Measured from the start of the grab, not from the last poll, so rounding does not add up.
    // With the window at 100 and the cursor at 20, grab_x is 120. Cursor moved to 50: 100 + 50 -
    // 120 = 30, so the window goes to 130. The cursor now reads 20 and the result is still 30, so
    // the window stays put.
    const double dx = wx + cx - st.grab_x, dy = wy + cy - st.grab_y;
    if (st.dragging) glfwSetWindowPos(w, st.grab_wx + int(dx), st.grab_wy + int(dy));
    else glfwSetWindowSize(w, std::max(1, st.grab_w + int(dx)), std::max(1, st.grab_h + int(dy)));
}

}  // namespace

// A null store turns off loading and saving but the app still runs. The calling thread becomes the
// one that owns the window, the OpenGL context and every call to the app made here.
Status run_native(const NativeOptions& opt, KvStore* store, const AppCreator& create) {
    glfwSetErrorCallback(&on_glfw_error);
    if (!glfwInit()) return fail("{}", g_glfw_error.empty() ? "cannot start the window system" : g_glfw_error);

    // OpenGL 3.0 pairs with the GLSL version 130 given to the ImGui back-end below; change them
    // together.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_DECORATED, opt.decorations ? GLFW_TRUE : GLFW_FALSE);
    // Lets the alpha of clear_color show the desktop through the window where the system supports
    // it.
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(opt.width, opt.height, opt.title.c_str(), nullptr, nullptr);
    if (!window) {
        // Copied before glfwTerminate, so an error raised during shutdown cannot replace the
        // reason.
        std::string err = g_glfw_error.empty() ? "cannot create the window" : g_glfw_error;
        glfwTerminate();
        return fail("{}", err);
    }
    glfwSetWindowSizeLimits(window, opt.min_width, opt.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    // GLFW reads size * size * 4 bytes without knowing the buffer's length, so a mismatch skips
    // the icon. A size of 32 needs exactly 4096 bytes.
    if (opt.icon_size > 0 && opt.icon_rgba.size() == std::size_t(opt.icon_size) * opt.icon_size * 4) {
        GLFWimage img{opt.icon_size, opt.icon_size, const_cast<unsigned char*>(opt.icon_rgba.data())};
        glfwSetWindowIcon(window, 1, &img);
    }
    glfwMakeContextCurrent(window);
    // Buffer swaps wait for the display's refresh, which paces the loop when it draws without
    // sleeping.
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // our key-value store keeps it
    if (opt.persist_ui_memory && store)
        if (auto ini = store->get(kUiMemoryKey)) ImGui::LoadIniSettingsFromMemory(ini->data(), ini->size());
    load_fonts();
    // Presses are queued as events: a press and release that arrive in one poll (a quick tap,
    // or synthetic input) would never show in the toolkit's key-down table. Installed before
    // the toolkit's back-end, which chains to it.
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int mods) {
        // Still null until the user pointer is set further down, hence the check. Auto-repeat
        // counts as another press.
        auto* s = static_cast<LoopState*>(glfwGetWindowUserPointer(w));
        if (!s || (action != GLFW_PRESS && action != GLFW_REPEAT)) return;
        if (auto k = key_of(key))
            s->keys.push_back(KeyPress{*k, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0,
                                       (mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_SUPER) != 0});
    });
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    LoopState st;
    st.ui = std::make_shared<UiContext>();
    // glfwPostEmptyEvent may be called from any thread, so a command or repaint request from
    // elsewhere ends the loop's wait.
    st.ui->set_waker([] { glfwPostEmptyEvent(); });
    st.ui->set_look_applier(&apply_look);
    if (!opt.command_log_path.empty())
        st.command_log_fd = ::open(opt.command_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    SystemThemeWatcher theme_watcher;
    if (opt.follow_system_theme) {
        // The watcher's callback holds only a weak reference, so it does not keep the context
        // alive. Readings arrive repeatedly, and only a changed theme asks for a repaint.
        std::weak_ptr<UiContext> weak = st.ui;
        theme_watcher.start([weak](SystemTheme t) {
            auto ui = weak.lock();
            if (!ui || ui->system_theme() == t) return;
            ui->set_system_theme(t);
            ui->request_repaint();
        });
    }
    int frames_drawn = 0;
    bool screenshot_pending = !opt.screenshot_path.empty();
    // Set before the drop and close callbacks are installed, since those use the pointer without a
    // check.
    glfwSetWindowUserPointer(window, &st);
    glfwSetDropCallback(window, [](GLFWwindow* w, int n, const char** paths) {
        auto* s = static_cast<LoopState*>(glfwGetWindowUserPointer(w));
        // GLFW owns the path strings only until the callback returns, so they are copied.
        for (int i = 0; i < n; ++i) s->drops.emplace_back(paths[i]);
    });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        auto* s = static_cast<LoopState*>(glfwGetWindowUserPointer(w));
        s->close_requested = true;
    });

    CreationContext cc{st.ui, store};
    // Created once the look applier and waker are in place, so a look set during construction
    // takes effect at once.
    std::unique_ptr<App> app = create(cc);

    using Clock = std::chrono::steady_clock;
    auto next_save = Clock::now() + app->auto_save_interval();
    int settle_frames = 2;  // ImGui needs a frame or two after input to settle hover states
    auto save_all = [&] {
        if (!store) return;
        app->save(*store);
        if (opt.persist_ui_memory) {
            std::size_t n = 0;
            const char* ini = ImGui::SaveIniSettingsToMemory(&n);
            (void)store->set(kUiMemoryKey, std::string_view(ini, n));
        }
    };

    for (;;) {
        // Sleep until input, a requested repaint or the next auto-save.
        auto deadline = st.ui->repaint_deadline();
        // With no repaint requested this is the next save. A deadline already past gives a wait of
        // zero or less, and the loop only polls.
        auto wake_at = std::min(next_save, deadline.value_or(next_save));
        if (settle_frames > 0 || screenshot_pending) wake_at = Clock::now();
        double wait = std::chrono::duration<double>(wake_at - Clock::now()).count();
        // Capped at one second, so a save 30 seconds away still lets a frame run about once a
        // second.
        if (wait > 0) glfwWaitEventsTimeout(std::min(wait, 1.0));
        else glfwPollEvents();
        follow_grab(window, st);

        if (Clock::now() >= next_save) {
            save_all();
            next_save = Clock::now() + app->auto_save_interval();
        }
        // Picks up commands sent from other threads or while saving, so the WindowInfo built below
        // already reflects them.
        for (auto& c : st.ui->take_pending()) apply(window, st, c);
        // A Close command ends the loop here without another frame; a close asked for by the user
        // goes on, so the app can see it and cancel.
        if (glfwWindowShouldClose(window) && !st.close_requested) break;

        (void)st.ui->take_repaint_deadline();
        WindowInfo info;
        info.minimized = glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0;
        info.maximized = glfwGetWindowAttrib(window, GLFW_MAXIMIZED) != 0;
        info.fullscreen = glfwGetWindowMonitor(window) != nullptr;
        info.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        info.close_requested = st.close_requested;
        // Swapping with the empty vectors of the new WindowInfo hands the items over and clears
        // the queues in one step.
        info.dropped_files.swap(st.drops);
        info.key_presses.swap(st.keys);
        st.ui->set_info(std::move(info));

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        const bool had_input = frame_has_input(io);
        // Runs for hidden and minimised windows too, so the app can still send the command that
        // shows the window again.
        app->update(*st.ui);
        st.ui->set_wants_keyboard(io.WantCaptureKeyboard);
        ImGui::Render();
        // A hidden or minimised window is not painted: no clear, no vertices, no swap.
        const bool shown = glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0 && !info_minimized(window);
        int fw = 0, fh = 0;
        // Pixels, which can differ from the window size on scaled displays; the viewport and the
        // screenshot need pixels.
        glfwGetFramebufferSize(window, &fw, &fh);
        if (shown) {
            glViewport(0, 0, fw, fh);
            auto cc4 = app->clear_color();
            glClearColor(cc4[0], cc4[1], cc4[2], cc4[3]);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            // Counts painted frames only: with screenshot_frame at 3, the third one is written. It
            // is read before the swap, after which the back buffer's content is undefined.
            if (screenshot_pending && ++frames_drawn >= opt.screenshot_frame) {
                write_screenshot(opt.screenshot_path, fw, fh);
                screenshot_pending = false;
            }
            glfwSwapBuffers(window);
        }

        // Commands sent during the frame (Close, CancelClose) decide what a close request does.
        for (auto& c : st.ui->take_pending()) apply(window, st, c);
        if (st.close_requested) {
            st.close_requested = false;
            if (!glfwWindowShouldClose(window)) continue;  // cancelled
            break;
        }
        if (glfwWindowShouldClose(window)) break;
        // A frame with input leaves the count at 2; the next two frames run without sleeping and
        // bring it to 1 and then 0. An active text field or a held mouse button keeps it at 1, so
        // drawing goes on.
        if (settle_frames > 0) --settle_frames;
        if (io.WantTextInput || ImGui::IsAnyMouseDown()) settle_frames = std::max(settle_frames, 1);
        // Immediate-mode widgets act a frame or two after input (a focus request, a popup), so
        // those frames are drawn before the loop sleeps again.
        if (had_input) settle_frames = std::max(settle_frames, 2);
    }

    // Must come before the app and the ImGui context go, because it reads from both.
    save_all();
    app.reset();
    // Waits for the watcher thread to end, so no reading arrives during the rest of the teardown.
    theme_watcher.stop();
    st.ui->set_look_applier({});
    st.ui->set_waker({});  // others may still hold the context; the window system is going
    if (st.command_log_fd >= 0) ::close(st.command_log_fd);
    // Deletes OpenGL objects, so the window and its context must still exist. The rest is undone
    // in reverse order of set-up.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace ombrix::toolkit
