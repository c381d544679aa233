#include "ui/views/app_meters.hpp"

#include "shell/main_app.hpp"
#include "studio/speech/follow.hpp"
#include "studio/speech/speech_session.hpp"

namespace ombrix {

void update_meters(MainApp& app, double dt) {
    Settings& s = app.settings();
    auto* running = std::get_if<engine_state::Running>(&app.host.engine_state);
    if (!running || !running->status) {
        meters_stopped_frame(app.meters, dt);
        app.speech.speaking = false;
        (void)drain_speech_events(app.speech_session);
        return;
    }
    meters_running_frame(app.meters, *running->status, dt, app.anim_time, s.muted);

    const bool follow = s.reader_follow_voice && !app.reader_editing && app.view == ViewMode::Studio &&
                        (app.studio_mode == kStudioAudiobook || app.lyrics_on);
    update_speech_hold(app.speech, app.meters.in_level_db, dt);
    app.reader_follow.lock_glow = std::max(app.reader_follow.lock_glow - static_cast<float>(dt), 0.0f);
    for (auto& ev : drain_speech_events(app.speech_session)) {
        if (follow && follow_speech(app.reader_follow, app.reader_document, ev.utterance, ev.final, ev.text))
            app.follow_locked = true;
    }
    s.reader_word_idx = app.reader_follow.cursor;
}

}  // namespace ombrix
