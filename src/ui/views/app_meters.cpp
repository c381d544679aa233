#include "ui/views/app_meters.hpp"

#include "shell/main_app.hpp"
#include "ui/views/studio_standins.hpp"

namespace ombrix {

void update_meters(MainApp& app, double dt) {
    Settings& s = app.settings();
    auto* running = std::get_if<engine_state::Running>(&app.host.engine_state);
    if (!running || !running->status) {
        meters_stopped_frame(app.meters, dt);
        app.speech.speaking = false;
        while (app.speech_session.events.try_recv()) {
        }
        return;
    }
    meters_running_frame(app.meters, *running->status, dt, app.anim_time, s.muted);

    const bool follow = s.reader_follow_voice && !app.reader_editing && app.view == ViewMode::Studio &&
                        (app.reader_ready || app.setup_done);
    update_speech_hold(app.speech, app.meters.in_level_db, dt);
    app.reader_follow.lock_glow = std::max(app.reader_follow.lock_glow - static_cast<float>(dt), 0.0f);
    while (auto ev = app.speech_session.events.try_recv()) {
        if (follow && follow_speech(app.reader_follow, app.reader_document, ev->utterance, ev->final, ev->text))
            app.follow_locked = true;
    }
    s.reader_word_idx = app.reader_follow.cursor;
}

}  // namespace ombrix
