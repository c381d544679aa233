#pragma once
// The display side of the engine's meters: levels with ballistics, per-channel levels, two
// smoothed spectra, gain-reduction readouts, the clip and silence flags and three history rings,
// all advanced in ticks of 1/30 s of accumulated frame time. Pure: the caller hands in the
// frame time and the running engine's status block, so tests drive it with a fake clock.
#include <array>
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/status.hpp"

namespace ombrix {

inline constexpr double kMeterTick = 1.0 / 30.0;
inline constexpr double kMaxFrameTime = 0.1;
inline constexpr float kSpectrumFloorDb = -72.0f;
inline constexpr float kLevelFloorDb = -90.0f;

struct GateEntry {
    float in_db = -90, out_db = -90;
    bool open = true;
    bool operator==(const GateEntry&) const = default;
};

// A queue of fixed capacity that is full from construction: a push drops the oldest entry.
// The entries stay in one block, oldest first, so displays take them as a span; storage is
// allocated once, so pushes never allocate.
template <class T>
class HistoryRing {
public:
    HistoryRing(std::size_t capacity, const T& fill) : items_(capacity, fill) {}
    [[nodiscard]] std::size_t size() const { return items_.size(); }
    // i = 0 is the oldest entry.
    [[nodiscard]] const T& operator[](std::size_t i) const { return items_[i]; }
    [[nodiscard]] const T& newest() const { return items_.back(); }
    [[nodiscard]] std::span<const T> entries() const { return items_; }
    void push(const T& v) {
        if (items_.empty()) return;
        std::move(items_.begin() + 1, items_.end(), items_.begin());
        items_.back() = v;
    }

private:
    std::vector<T> items_;
};

using SpectrumRow = std::array<float, kSpectrumBands>;
using Bands = std::array<float, kSpectrumBands>;

struct MeterState {
    // Running maxima taken from the engine since the last tick (linear).
    float in_peak_max = 0, out_peak_max = 0;
    std::array<float, 4> ch_peak_max{};
    Bands in_spectrum_max{}, out_spectrum_max{};

    float in_level_db = kLevelFloorDb, out_level_db = kLevelFloorDb;
    float in_peak_hold_db = kLevelFloorDb;  // highest input level since others last reset it
    float in_level_smooth_db = kLevelFloorDb, out_level_smooth_db = kLevelFloorDb;
    float in_level_shown_db = kLevelFloorDb, out_level_shown_db = kLevelFloorDb;  // for text, every 0.14 s
    bool out_silent = true;
    std::array<float, 4> ch_level_db{kLevelFloorDb, kLevelFloorDb, kLevelFloorDb, kLevelFloorDb};
    Bands in_spectrum_db = filled(kSpectrumFloorDb), out_spectrum_db = filled(kSpectrumFloorDb);
    float deess_gr_db = 0, comp_gr_db = 0, limiter_gr_db = 0;
    bool gate_open = true;
    float ns_vad_now = 0, shield_gain_now = 1;
    float clip_until = -10;  // anim_time until which the clip indicator shows

    // Seconds: double, so a 0.1 s frame holds three whole ticks.
    double meter_clock = 0, shown_clock = 0;

    HistoryRing<std::array<float, 2>> level_history{140, {0.0f, 0.0f}};
    HistoryRing<GateEntry> gate_history{160, GateEntry{}};
    HistoryRing<SpectrumRow> spectrum_history{36, SpectrumRow{}};

    static constexpr Bands filled(float v) {
        Bands b{};
        b.fill(v);
        return b;
    }
};

// The frame time the meters and the animation use: 0 when the clock went backwards, at most 0.1 s.
[[nodiscard]] double clamp_frame_time(double seconds);

// One visible frame with the engine Running: takes the engine's running maxima (swapping them
// with 0), copies the plain readouts and runs the ticks the frame time holds.
void meters_running_frame(MeterState& m, EngineStatus& status, double dt, float anim_time, bool muted);
// One visible frame with the engine not Running: the spectra sink, the levels read as silence.
void meters_stopped_frame(MeterState& m, double dt);

// The narrator counts as speaking for 0.22 s after the input level was last above -47 dB.
struct SpeechHold {
    float hold = 0;
    bool speaking = false;
};
void update_speech_hold(SpeechHold& s, float in_level_db, double dt);

}  // namespace ombrix
