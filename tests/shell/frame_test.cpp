// The per-frame update: tray commands, close to tray, hidden frames, the restart rule, the
// repaint policy, background jobs and the toolkit look.
#include <thread>

#include "frame_fixture.hpp"
#include "settings/apply.hpp"

using namespace ombrix;
using namespace ombrix::test;
using Strings = std::vector<std::string>;

using ShellFrame = FrameFixture;

TEST_F(ShellFrame, MinimizedStartMinimisesOnTheFirstFrameOnly) {
    // The switch travels through make() in the argument list, the same way a real launch passes
    // its command line.
    make(true, {"ombrix", "--minimized"});
    EXPECT_TRUE(app->start_hidden);
    frame();
    EXPECT_EQ(sent(), (Strings{"Minimized(true)"}));
    // sent() returns only what was logged since its previous call, so the empty list covers the
    // second frame alone and shows that the minimise command is sent once.
    frame();
    EXPECT_EQ(sent(), Strings{});
    // The switch is matched whole: another case, an attached value or a single dash does not
    // count.
    for (auto args : {Strings{"ombrix", "--Minimized"}, Strings{"ombrix", "--minimized=1"}, Strings{"ombrix", "-minimized"}})
        EXPECT_FALSE(has_minimized_switch(args));
    // The switch is found even as the first element, so the search does not skip a program name.
    EXPECT_TRUE(has_minimized_switch({"--minimized"}));
}

TEST_F(ShellFrame, TrayCommandTable) {
    make();
    frame();
    // Drops whatever the first frame sent, so that the exact lists below hold only the answers to
    // tray commands.
    sent();

    // 1 and 2: the tray flipped the bytes itself; the frame copies them back into Settings, so
    // the copy into the block that follows keeps them.
    app->host.params->muted.store(true);
    tray_send(1);
    app->host.params->monitor_on.store(true);
    tray_send(2);
    frame();
    // Settings must have taken over the flipped bytes. Had the frame copied Settings into the
    // block first, the old values would have undone the tray's change.
    EXPECT_TRUE(app->settings().muted);
    EXPECT_TRUE(app->settings().monitor_on);
    EXPECT_TRUE(app->host.params->muted.load());
    EXPECT_EQ(sent(), Strings{});

    // 3: shown and focused (the check itself is a stand-in).
    tray_send(3);
    frame();
    EXPECT_EQ(sent(), (Strings{"Visible(true)", "Focus"}));

    // 0 after hiding a maximised window shows it maximised again; fullscreen wins over it.
    toolkit::WindowInfo closing;
    closing.close_requested = true;
    closing.maximized = true;
    closing.fullscreen = true;
    // frame() takes the info by value, so closing keeps its fields and is used again below with
    // only fullscreen changed.
    frame(closing);
    EXPECT_EQ(sent(), (Strings{"CancelClose", "Visible(false)"}));
    tray_send(0);
    // This frame gets a default WindowInfo, so the state to restore has to have been remembered
    // when the window was hidden.
    frame();
    EXPECT_EQ(sent(), (Strings{"Visible(true)", "Focus", "Fullscreen(true)"}));
    // With maximized still set, the same hide and show now ends in Maximized(true) instead of
    // Fullscreen(true).
    closing.fullscreen = false;
    frame(closing);
    sent();
    tray_send(0);
    frame();
    EXPECT_EQ(sent(), (Strings{"Visible(true)", "Focus", "Maximized(true)"}));

    // 4: quit, even while hidden: the engine stops and the window closes without being shown.
    run_engine({"mic", "cable", "", 0, InputMode::LowLatency});
    // Hides the window first, with the engine already running; the sent() after it discards the
    // CancelClose and Visible(false) of that step.
    frame(closing);
    sent();
    tray_send(4);
    frame();
    EXPECT_TRUE(app->quit_flag->load());
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(app->host.engine_state));
    // stop_rx is the receiving end of the one-slot channel that run_engine put into Running, so
    // the test stands where the engine's owner would and sees the stop arrive.
    EXPECT_TRUE(stop_rx.try_recv().has_value()) << "the engine owner got its stop message";
    EXPECT_EQ(sent(), (Strings{"Close"}));
}

TEST_F(ShellFrame, SecondInstanceAndSignalsGoThroughTheTrayLink) {
    // Starts without a tray: the link has to work all the same, because other callers use it to
    // bring the window up.
    make(false);
    frame();
    sent();
    app->tray.link->open();  // what the single-instance listener does
    // open() sends its window commands at once, before any frame runs. It also queues command 0,
    // which is why the next frame sends the same pair again.
    EXPECT_EQ(sent(), (Strings{"Visible(true)", "Focus"}));
    frame();
    EXPECT_EQ(sent(), (Strings{"Visible(true)", "Focus"})) << "TrayCommand 0 handled by the frame";
    EXPECT_FALSE(app->tray.available());
}

TEST_F(ShellFrame, CloseHidesToTrayAndTheEngineKeepsRunning) {
    make();
    run_engine({"mic", "cable", "", 0, InputMode::LowLatency});
    app->view = ViewMode::Studio;
    frame();
    // The feed has to be seen on while Studio is visible, so that the false after hiding is a real
    // change and not just a starting value.
    EXPECT_TRUE(app->host.params->speech_feed_on.load());
    sent();
    toolkit::WindowInfo closing;
    closing.close_requested = true;
    frame(closing);
    EXPECT_EQ(sent(), (Strings{"CancelClose", "Visible(false)"}));
    EXPECT_TRUE(app->hidden_to_tray);
    EXPECT_FALSE(app->host.params->ui_visible.load());
    EXPECT_FALSE(app->host.params->speech_feed_on.load());
    // Hiding stops the work done for the display only; the engine state stays Running and the quit
    // flag stays clear.
    EXPECT_TRUE(engine_running(app->host));
    EXPECT_FALSE(app->quit_flag->load());
}

TEST_F(ShellFrame, CloseWithoutTrayOrWhileQuittingEndsTheProgram) {
    // Two ways to a real close: no tray to hide in, or a tray with the quit flag already set. Both
    // passes share one UiContext and its log, so sent() is called before the closing frame to skip
    // older entries.
    for (bool tray : {false, true}) {
        make(tray);
        if (tray) app->quit_flag->store(true);
        frame();
        sent();
        toolkit::WindowInfo closing;
        closing.close_requested = true;
        frame(closing);
        EXPECT_EQ(sent(), Strings{}) << "no CancelClose: the window closes";
        EXPECT_TRUE(app->quit_flag->load());
        EXPECT_FALSE(app->hidden_to_tray);
    }
}

TEST_F(ShellFrame, HiddenFramesSkipTheSettingsCopyAndRepaintEvery500ms) {
    make();
    frame();
    EXPECT_EQ(app->host.params->input_gain_db.load(), 0.0f);
    // Changes Settings only. The parameter block keeps 0 through the minimised frame and gets 6
    // from the next visible one, with no further edit needed.
    app->settings().input_gain_db = 6.0f;
    toolkit::WindowInfo minimised;
    minimised.minimized = true;
    frame(minimised);
    EXPECT_EQ(app->host.params->input_gain_db.load(), 0.0f);
    EXPECT_FALSE(app->host.params->ui_visible.load());
    // The deadline is set during the frame but measured from its end and cut to whole
    // milliseconds, so a 500 ms request reads slightly less. A frame that took 3 ms would give
    // about 497; the lower bound leaves room for slow machines.
    EXPECT_GT(repaint_in_ms(), 400);
    EXPECT_LE(repaint_in_ms(), 500);
    frame();
    EXPECT_EQ(app->host.params->input_gain_db.load(), 6.0f);
    EXPECT_TRUE(app->host.params->ui_visible.load());
}

TEST_F(ShellFrame, HiddenFramesStillSuperviseTheEngine) {
    make();
    run_engine({"mic", "cable", "", 0, InputMode::LowLatency});
    // The status object is shared with the Running state, so this is how a failure inside the
    // engine reaches the frame.
    status->set_error("Microphone disconnected (gone)");
    toolkit::WindowInfo minimised;
    minimised.minimized = true;
    frame(minimised);
    auto* failed = std::get_if<engine_state::Failed>(&app->host.engine_state);
    ASSERT_NE(failed, nullptr) << "state " << app->host.engine_state.index();
    // The frame keeps the reported text and appends the reconnect notice to it, so the whole
    // message is compared.
    EXPECT_EQ(failed->message, "Microphone disconnected (gone) \u2014 waiting to reconnect...");
}

// The running engine restarts when its device choice changed and both an input and an output
// are named; the input channel, the cable exclusive switch and the monitor switches alone never
// restart it.
TEST_F(ShellFrame, RestartRuleTable) {
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*change)(Settings&);
        bool restart;
    };
    // Each row makes its change to settings that match the running engine. In ASIO mode the driver
    // name counts as the input: "JACK" differs from "mic" and restarts, while a cleared driver
    // leaves no input named and does not.
    const Case cases[] = {
        {"nothing", [](Settings&) {}, false},
        {"input channel", [](Settings& s) { s.input_channel = 3; }, false},
        {"cable exclusive", [](Settings& s) { s.cable_exclusive = !s.cable_exclusive; }, false},
        {"monitor switches", [](Settings& s) { s.monitor_on = true, s.monitor_processed = false; }, false},
        {"output", [](Settings& s) { s.output_device = "Headphones"; }, true},
        {"output cleared", [](Settings& s) { s.output_device.clear(); }, false},
        {"input cleared", [](Settings& s) { s.input_device.clear(); }, false},
        {"input", [](Settings& s) { s.input_device = "mic 2"; }, true},
        {"monitor", [](Settings& s) { s.monitor_device = "Headphones"; }, true},
        {"asio buffer outside asio", [](Settings& s) { s.asio_buffer = 256; }, true},
        {"input mode", [](Settings& s) { s.input_mode = InputMode::Exclusive; }, true},
        {"asio mode names the driver", [](Settings& s) { s.input_mode = InputMode::Asio; }, true},
        {"asio mode with no driver", [](Settings& s) { s.input_mode = InputMode::Asio, s.asio_device.clear(); }, false},
        {"asio driver outside asio", [](Settings& s) { s.asio_device = "other"; }, false},
    };
    for (const Case& c : cases) {
        // A fresh app for each row keeps one change from leaking into the next.
        make();
        Settings& s = app->settings();
        // These values mirror the snapshot given to run_engine, so the "nothing" row finds no
        // difference. The driver name is filled in although the mode is not ASIO, so that
        // switching the mode alone names an input.
        s.input_device = "mic";
        s.output_device = "cable";
        s.monitor_device.clear();
        s.asio_device = "JACK";
        s.asio_buffer = 0;
        s.input_mode = InputMode::LowLatency;
        run_engine({"mic", "cable", "", 0, InputMode::LowLatency});
        c.change(s);
        frame();
        // A restart leaves Running within the same frame, so not running here means restarted. The
        // stop message is checked separately, since the old engine must also be told to end.
        EXPECT_EQ(!engine_running(app->host), c.restart) << c.what;
        EXPECT_EQ(stop_rx.try_recv().has_value(), c.restart) << c.what << ": the old engine's stop";
    }
}

TEST_F(ShellFrame, RestartedEngineReportsItsStartFailure) {
    make();
    app->settings().input_device = "mic";
    app->settings().output_device = "cable";
    run_engine({"mic", "cable", "", 0, InputMode::LowLatency});
    app->settings().output_device = "Headphones";
    frame();
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(app->host.engine_state));
    // The start is answered from another thread and picked up by a frame, so frames have to go on
    // until the state leaves Starting.
    frames_until_started();
    auto* failed = std::get_if<engine_state::Failed>(&app->host.engine_state);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->message.find(kNoPipeline), std::string::npos) << failed->message;
}

TEST_F(ShellFrame, RepaintPolicy) {
    make();
    frame();
    // frame() clears the old deadline before updating, so each reading reflects that frame's
    // request alone; -1 means it made none.
    EXPECT_EQ(repaint_in_ms(), -1) << "PATCH, engine idle, no job: repaint only on input";
    app->view = ViewMode::Studio;
    frame();
    EXPECT_EQ(repaint_in_ms(), -1);
    app->view = ViewMode::Zen;
    frame();
    // The lower bound rules out -1, so Zen has to ask for a repaint even with the engine idle. 33
    // ms is about 30 frames a second.
    EXPECT_GE(repaint_in_ms(), 0);
    EXPECT_LE(repaint_in_ms(), 33);
    app->view = ViewMode::Patch;
    run_engine({"", "", "", 0, InputMode::LowLatency});
    frame();
    EXPECT_LE(repaint_in_ms(), 33);
    app->host.engine_state = engine_state::Failed{"x"};
    frame();
    EXPECT_EQ(repaint_in_ms(), -1);

    // The test keeps the sending end, so the job stays pending until it answers below.
    auto [tx, rx] = channel_one_slot<std::optional<std::string>>();
    app->picker_job = std::move(rx);
    frame();
    EXPECT_LE(repaint_in_ms(), 33) << "a pending dialog keeps the frames coming";
    EXPECT_TRUE(app->picker_job);
    ASSERT_TRUE(tx.try_send(std::nullopt));  // cancelled dialog
    frame();
    EXPECT_FALSE(app->picker_job);
    // The first frame after the answer only has to clear the job; this later one must ask for no
    // repaint.
    frame();
    EXPECT_EQ(repaint_in_ms(), -1);
}

TEST_F(ShellFrame, JobsWhoseThreadEndsWithoutAnsweringStopTheRepaints) {
    make();
    {
        auto [tx, rx] = channel_one_slot<std::optional<std::string>>();
        app->picker_job = std::move(rx);
        // The closure owns the sender, so it is destroyed with the thread; join() makes sure of
        // that before the frame looks at the job.
        std::thread([tx = std::move(tx)] {}).join();  // ends without sending
    }
    {
        auto [tx, rx] = channel_one_slot<AcxResult>();
        app->acx_job = std::make_unique<AcxJob>(std::move(rx), std::jthread());
    }
    frame();
    EXPECT_FALSE(app->picker_job);
    EXPECT_FALSE(app->acx_job);
    ASSERT_TRUE(app->acx_result);
    // Here the lost answer becomes a stored error, whereas the picker job is simply dropped.
    EXPECT_FALSE(app->acx_result->has_value());
    frame();
    EXPECT_EQ(repaint_in_ms(), -1);
}

TEST_F(ShellFrame, ListenBandOnlyForASoloedBandOfTheSelectedEqNodeInPatch) {
    make();
    app->solo_band = 2;
    app->patch.selected_node = 5;  // the EQ node of the default graph
    frame();
    EXPECT_EQ(app->host.params->eq_listen_band.load(), 2);
    // Each step from here breaks one of the three conditions and restores the others, so every -1
    // (no band) has a single cause.
    app->patch.selected_node = 4;  // the gate
    frame();
    EXPECT_EQ(app->host.params->eq_listen_band.load(), -1);
    app->patch.selected_node = 5;
    app->view = ViewMode::Studio;
    frame();
    EXPECT_EQ(app->host.params->eq_listen_band.load(), -1);
    app->view = ViewMode::Patch;
    app->solo_band.reset();
    frame();
    EXPECT_EQ(app->host.params->eq_listen_band.load(), -1);
}

TEST_F(ShellFrame, LookIsSetOnceAndAgainOnlyWhenThemeOrSystemChange) {
    make();
    app->settings().theme = Theme::Auto;
    frame();
    EXPECT_EQ(ui->look_changes(), 1);
    EXPECT_TRUE(ui->look()->dark) << "Auto with an unknown system is dark";
    EXPECT_TRUE(app->palette.dark);
    frame();
    EXPECT_EQ(ui->look_changes(), 1);

    ui->set_system_theme(toolkit::SystemTheme::Light);
    frame();
    EXPECT_EQ(ui->look_changes(), 2);
    EXPECT_FALSE(ui->look()->dark);
    EXPECT_FALSE(app->palette.dark);
    EXPECT_EQ(app->palette.bg, palette_for(false).bg);

    // The count must rise although the look stays light, so the comparison is on the setting
    // itself, not on the resulting scheme.
    app->settings().theme = Theme::Light;  // same scheme, but the value changed
    frame();
    EXPECT_EQ(ui->look_changes(), 3);
    frame();
    EXPECT_EQ(ui->look_changes(), 3);
}

TEST_F(ShellFrame, LaunchedInstallerQuitsOnTheNextVisibleFrame) {
    make();
    frame();
    sent();
    {
        // The updater's state is guarded by this mutex, so the test takes it to plant the Launched
        // state.
        std::lock_guard lk(app->update_state->mu);
        app->update_state->state = update_state::Launched{"/tmp/x"};
    }
    frame();
    EXPECT_TRUE(app->quit_flag->load());
    EXPECT_EQ(sent(), (Strings{"Close"}));
}

TEST_F(ShellFrame, DroppedFileOpensTheFirstInTheReader) {
    make();
    const std::string dir = ::testing::TempDir();
    const std::string a = dir + "/shell-drop-a.txt", b = dir + "/shell-drop-b.txt";
    { std::FILE* f = std::fopen(a.c_str(), "w"); std::fputs("Hello dropped world.\n", f); std::fclose(f); }
    toolkit::WindowInfo drop;
    // The second file is never created, so an import that tried it as well could not succeed
    // cleanly.
    drop.dropped_files = {a, b};
    // The import answers from its own thread; frames go on drawing until it lands.
    auto frames_until_imported = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A frame has to run to collect the result and clear import_job, so waiting alone would
        // never end the loop; the deadline turns a hang into a failure.
        while (app->import_job && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            frame();
        }
        EXPECT_FALSE(app->import_job) << "the import never answered";
    };
    // Only this frame carries the dropped paths; the polling frames use a default info, so the
    // import is started once.
    frame(drop);
    frames_until_imported();
    EXPECT_EQ(app->settings().reader_text, "Hello dropped world.\n");
    EXPECT_EQ(app->view, ViewMode::Studio);
    EXPECT_EQ(app->reader_document.words.size(), 3u);
    drop.dropped_files = {dir + "/shell-missing.txt"};
    frame(drop);
    frames_until_imported();
    EXPECT_TRUE(app->reader_message_is_error);
    // A failed import reports its error and leaves the text already loaded untouched.
    EXPECT_EQ(app->settings().reader_text, "Hello dropped world.\n");
    std::remove(a.c_str());
}
