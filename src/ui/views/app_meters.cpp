/*
 * Advances the meters by one frame and hands the narrator's speech events to the reader. The
 * levels are updated first, because the speech hold works on the input level they leave behind.
 * Without a running engine and its status block the meters are reset and the queued events are
 * thrown away.
 */
#include "ui/views/app_meters.hpp"

#include "common/log.hpp"
#include "shell/main_app.hpp"
#include "studio/speech/follow.hpp"
#include "studio/speech/speech_session.hpp"

namespace ombrix {

void update_meters(MainApp& app, double dt) {
    Settings& s = app.settings();
    auto* running = std::get_if<engine_state::Running>(&app.host.engine_state);
    if (!running || !running->status) {
        meters_stopped_frame(app.meters, dt);
        app.ns_running_seen = kNsRunningUnseen;
        app.speech.speaking = false;
        (void)drain_speech_events(app.speech_session);
        return;
    }
    meters_running_frame(app.meters, *running->status, dt, app.anim_time, s.muted);
    // What the processing thread runs (it lags a mode change while a model loads), told once
    // per change.
    if (const std::uint64_t ns = running->status->ns_delay.load(std::memory_order_relaxed); ns != app.ns_running_seen) {
        // The mode sits in the upper 32 bits and the delay in the lower 32, so (2 << 32) + 512 is
        // logged as mode 2 with 512 samples.
        app.ns_running_seen = ns;
        diag("ns", "running mode {} with a delay of {} samples", ns >> 32, ns & 0xFFFFFFFFu);
    }

    const bool follow = s.reader_follow_voice && !app.reader_editing && app.view == ViewMode::Studio &&
                        (app.studio_mode == kStudioAudiobook || app.lyrics_on);
    update_speech_hold(app.speech, app.meters.in_level_db, dt);
    app.reader_follow.lock_glow = std::max(app.reader_follow.lock_glow - static_cast<float>(dt), 0.0f);
    // Events are drained even while following is off, so old speech is not matched when it comes
    // on.
    for (auto& ev : drain_speech_events(app.speech_session)) {
        if (follow && follow_speech(app.reader_follow, app.reader_document, ev.utterance, ev.final, ev.text))
            app.follow_locked = true;
    }
    s.reader_word_idx = app.reader_follow.cursor;
}

}  // namespace ombrix
