/*
 * Turns the peaks and gains published by the engine into values that move at a steady pace on
 * screen. Each running frame collects maxima into the state, and fixed ticks consume them, so the
 * fall rates do not depend on the frame rate. A stopped frame uses the same clock to let the
 * spectra sink but sets the levels to the floor at once. The status block's values are atomics,
 * while the meter state is plain data with no locking of its own.
 */
#include "ui/views/meters.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {
namespace {

// The lower limit keeps log10 away from zero, so digital silence reads -200 dB instead of minus
// infinity.
float to_db(float linear) { return 20.0f * std::log10(std::max(linear, 1e-10f)); }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

float level_fraction(float db) { return clamp01((db + 60.0f) / 60.0f); }

// Keeps the larger; a NaN taken from the engine is ignored.
void keep_max(float& held, float taken) {
    if (taken > held) held = taken;
}

// Instant rise, a fixed fall per tick.
float ballistic(float shown, float now, float fall) { return now > shown ? now : std::max(shown - fall, now); }

// Rises by 65% of the distance per tick and falls by at most 2.2 dB. From -72 dB, a full-scale
// band shows -25.2 after one tick and about -8.8 after two.
float spectrum_step(float shown, float max_linear) {
    const float v = std::clamp(to_db(max_linear), kSpectrumFloorDb, 6.0f);
    if (v > shown) return shown + 0.65f * (v - shown);
    return std::max({shown - 2.2f, v, kSpectrumFloorDb});
}

void tick(MeterState& m, const EngineStatus& status, float anim_time, bool muted) {
    const float in = to_db(m.in_peak_max), out = to_db(m.out_peak_max);
    // Cleared once used, so further ticks in the same frame see silence and only fall. A 0.1 s
    // frame holds three ticks: the first takes the peak, the other two drop it by 1.5 dB each.
    m.in_peak_max = m.out_peak_max = 0;
    m.in_level_db = ballistic(m.in_level_db, in, 1.5f);
    m.out_level_db = ballistic(m.out_level_db, out, 1.5f);
    if (in > m.in_peak_hold_db) m.in_peak_hold_db = in;
    m.in_level_smooth_db += (m.in_level_db - m.in_level_smooth_db) * 0.3f;
    m.out_level_smooth_db += (m.out_level_db - m.out_level_smooth_db) * 0.3f;

    m.shown_clock += kMeterTick;
    // Four ticks make 0.133 s, so the text changes on every fifth tick, slow enough to read.
    if (m.shown_clock >= 0.14) {
        m.shown_clock = 0;
        m.in_level_shown_db = m.in_level_smooth_db;
        m.out_level_shown_db = m.out_level_smooth_db;
        // The two thresholds keep the flag from flickering: a level of -59 dB leaves it as it was.
        if (m.out_silent && m.out_level_smooth_db > -57.0f) m.out_silent = false;
        else if (!m.out_silent && m.out_level_smooth_db < -61.0f) m.out_silent = true;
    }

    // Each new clip extends the indicator to two seconds from now. Output clips do not count while
    // muted.
    if (in > -0.5f || (out > -0.2f && !muted)) m.clip_until = anim_time + 2.0f;

    for (std::size_t i = 0; i < 4; ++i) {
        const float c = to_db(m.ch_peak_max[i]);
        m.ch_peak_max[i] = 0;
        m.ch_level_db[i] = ballistic(m.ch_level_db[i], c, 1.8f);
    }

    // The reductions move 35% of the way to the engine's value per tick, which smooths jumps
    // between readings.
    m.deess_gr_db += (status.deess_gr_db.load() - m.deess_gr_db) * 0.35f;
    m.comp_gr_db += (status.comp_gr_db.load() - m.comp_gr_db) * 0.35f;
    m.limiter_gr_db += (status.limiter_gr_db.load() - m.limiter_gr_db) * 0.35f;

    SpectrumRow row;
    for (std::size_t b = 0; b < kSpectrumBands; ++b) {
        m.in_spectrum_db[b] = spectrum_step(m.in_spectrum_db[b], m.in_spectrum_max[b]);
        m.out_spectrum_db[b] = spectrum_step(m.out_spectrum_db[b], m.out_spectrum_max[b]);
        m.in_spectrum_max[b] = m.out_spectrum_max[b] = 0;
        // The same -66..-10 dB scale that the ZEN dots use.
        row[b] = clamp01((m.out_spectrum_db[b] + 66.0f) / 56.0f);
    }
    m.spectrum_history.push(row);
    m.level_history.push({level_fraction(m.in_level_db), muted ? 0.0f : level_fraction(m.out_level_db)});
    m.gate_history.push(GateEntry{m.in_level_db, m.out_level_db, m.gate_open});
}

}  // namespace

// A NaN fails the comparison too and gives 0.
double clamp_frame_time(double seconds) { return seconds > 0 ? std::min(seconds, kMaxFrameTime) : 0.0; }

void meters_running_frame(MeterState& m, EngineStatus& s, double dt, float anim_time, bool muted) {
    // An exchange reads and clears in one step, so a peak stored by the engine in between cannot
    // be lost. The maxima wait in the state when a frame is too short to reach a tick.
    keep_max(m.in_peak_max, s.in_peak.exchange(0.0f));
    keep_max(m.out_peak_max, s.out_peak.exchange(0.0f));
    for (std::size_t i = 0; i < 4; ++i) keep_max(m.ch_peak_max[i], s.in_ch_peak[i].exchange(0.0f));
    for (std::size_t b = 0; b < kSpectrumBands; ++b) {
        keep_max(m.in_spectrum_max[b], s.in_spectrum[b].exchange(0.0f));
        keep_max(m.out_spectrum_max[b], s.out_spectrum[b].exchange(0.0f));
    }
    m.gate_open = s.gate_gain.load() > 0.35f;
    m.ns_vad_now = s.ns_vad.load();
    m.shield_gain_now = s.shield_gain.load();

    m.meter_clock += clamp_frame_time(dt);
    // What is left of the clock carries over, so at 60 frames a second about every second frame
    // runs a tick.
    while (m.meter_clock >= kMeterTick) {
        m.meter_clock -= kMeterTick;
        tick(m, s, anim_time, muted);
    }
}

void meters_stopped_frame(MeterState& m, double dt) {
    m.meter_clock += clamp_frame_time(dt);
    while (m.meter_clock >= kMeterTick) {
        m.meter_clock -= kMeterTick;
        // A band at 0 dB needs 29 ticks, about a second, to reach the floor.
        for (auto* bands : {&m.in_spectrum_db, &m.out_spectrum_db})
            for (float& v : *bands) v = std::max(v - 2.5f, kSpectrumFloorDb);
    }
    // The histories, the input peak hold and the clip time are left as they are.
    m.in_level_db = m.out_level_db = kLevelFloorDb;
    m.in_level_smooth_db = m.out_level_smooth_db = kLevelFloorDb;
    m.in_level_shown_db = m.out_level_shown_db = kLevelFloorDb;
    m.ch_level_db.fill(kLevelFloorDb);
    m.out_silent = m.gate_open = true;
    m.ns_vad_now = 0;
    m.shield_gain_now = 1;
    m.deess_gr_db = m.comp_gr_db = m.limiter_gr_db = 0;
}

void update_speech_hold(SpeechHold& s, float in_level_db, double dt) {
    if (in_level_db > -47.0f) {
        s.hold = 0.22f;
        s.speaking = true;
        return;
    }
    // With frames of 0.1 s the hold goes 0.12, 0.02, 0, so short pauses between words still count
    // as speaking until the third quiet frame.
    s.hold = std::max(s.hold - static_cast<float>(dt), 0.0f);
    s.speaking = s.hold > 0;
}

}  // namespace ombrix
