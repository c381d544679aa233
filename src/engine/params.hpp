#pragma once
// The one block through which every processing parameter travels from the window to the
// audio side. Every field is an independent lock-free cell read and written whole with
// relaxed ordering; readers tolerate seeing fields of two different fills, except for the
// processing order and the EQ band list, which each cross as one whole under a sequence
// count (`write_order`, `write_eq_bands`, `read_order`, `read_eq_bands`).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#include "common/atomic_f32.hpp"

namespace ombrix {

inline constexpr std::size_t kMaxEqBands = 12;
inline constexpr std::size_t kMaxChain = 12;

// A sequence count over a group of cells: odd while a writer is inside. Writers may come
// from several threads (they take turns); a reader retries while it sees a write under way
// or one that ended during its read. A copy starts a fresh count.
class SeqCount {
public:
    SeqCount() = default;
    SeqCount(const SeqCount&) noexcept {}
    SeqCount& operator=(const SeqCount&) noexcept { return *this; }

    // The acquire keeps the cells' stores after the count turns odd.
    void begin_write() noexcept {
        std::uint32_t s = n_.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & 1u) != 0) {
                s = n_.load(std::memory_order_relaxed);
                continue;
            }
            if (n_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        }
    }
    void end_write() noexcept { n_.fetch_add(1, std::memory_order_release); }

    [[nodiscard]] std::uint32_t begin_read() const noexcept { return n_.load(std::memory_order_acquire); }
    // A read-only exchange rather than a fence: its release keeps the cells' loads before it,
    // and it is ordered with the writers' exchanges on the count itself.
    [[nodiscard]] bool end_read(std::uint32_t s) const noexcept {
        return (s & 1u) == 0 && n_.fetch_add(0, std::memory_order_acq_rel) == s;
    }

private:
    mutable std::atomic<std::uint32_t> n_{0};
};

// The one table of the limits that both the settings side (when it stores) and the audio side
// (when it reads) apply.
struct ParamRange {
    float lo, hi;
    [[nodiscard]] constexpr float clamp(float v) const { return v < lo ? lo : (v > hi ? hi : v); }
};
inline constexpr ParamRange kEqFreqRange{20.0f, 20000.0f};
inline constexpr ParamRange kEqGainRange{-18.0f, 18.0f};
inline constexpr ParamRange kEqQRange{0.25f, 12.0f};
inline constexpr std::uint32_t kMaxEqShape = 5;  // codes above it are designed as a bell
inline constexpr ParamRange kNsPostFilterRange{0.0f, 0.05f};
inline constexpr ParamRange kUnitRange{0.0f, 1.0f};  // keyboard guard, RTX intensity, mixes

struct EngineParams {
    using F = Relaxed<float>;
    using U = Relaxed<std::uint32_t>;
    using I = Relaxed<std::int32_t>;
    using B = Relaxed<bool>;

    std::array<F, kMaxEqBands> eq_freq{100.f, 300.f, 1000.f, 3500.f, 9000.f, 1000.f,
                                       1000.f, 1000.f, 1000.f, 1000.f, 1000.f, 1000.f};
    std::array<F, kMaxEqBands> eq_gain{};
    std::array<F, kMaxEqBands> eq_q{0.7f, 1.f, 1.f, 1.f, 0.7f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f};
    std::array<U, kMaxEqBands> eq_shape{1u, 0u, 0u, 0u, 2u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
    std::array<U, kMaxChain> chain_order{1u, 2u, 3u, 4u, 5u, 6u, 7u, 0u, 0u, 0u, 0u, 0u};
    U input_channel{1u};
    F input_gain_db{0.f};
    F lowcut_hz{80.f};
    F highcut_hz{16000.f};
    U ns_mode{2u};
    F ns_strength_db{100.f};
    F ns_post_filter{0.02f};
    F ns_keyboard_guard{0.6f};
    F ns_rtx_intensity{0.9f};
    F gate_threshold_db{-50.f};
    F gate_range_db{-60.f};
    F gate_hold_ms{80.f};
    F gate_release_ms{150.f};
    std::array<F, 5> eq_gain_db{};
    U eq_band_count{5u};
    std::array<B, kMaxEqBands> eq_enabled{true, true, true, true, true, false,
                                          false, false, false, false, false, false};
    I eq_listen_band{-1};
    F deesser_threshold_db{-24.f};
    F deesser_amount_db{-6.f};
    F comp_threshold_db{-24.f};
    F comp_ratio{3.f};
    F comp_attack_ms{5.f};
    F comp_release_ms{120.f};
    F comp_makeup_db{6.f};
    F limiter_ceiling_db{-1.f};
    F output_gain_db{0.f};
    F monitor_gain_db{0.f};
    U chain_len{7u};
    F fx_pitch_st{0.f};
    F fx_formant{0.f};
    F fx_rasp{0.f};
    F fx_robot_hz{0.f};
    F fx_radio{0.f};
    F fx_reverb{0.f};
    F fx_mix{1.f};
    F ai_pitch_st{0.f};
    F ai_index_rate{0.5f};
    F ai_chunk_ms{140.f};
    F ai_mix{1.f};
    F ai_protect{0.33f};
    B bypass{false};
    B muted{false};
    B lowcut_on{true};
    B highcut_on{false};
    B gate_on{true};
    B eq_on{true};
    B deesser_on{false};
    B comp_on{true};
    B monitor_on{false};
    B monitor_processed{true};
    B chain_valid{true};
    B fx_on{false};
    B ai_on{false};
    B ui_visible{true};
    B speech_feed_on{false};

    // Guard chain_order, chain_len and chain_valid; and the eq_ band cells with eq_band_count.
    SeqCount order_seq;
    SeqCount bands_seq;
};

using SharedParams = std::shared_ptr<EngineParams>;

// A float parameter as the audio side reads it: a NaN or infinite value would otherwise reach
// coefficients and ramp targets and stay there, so the field's initial value stands in until a
// finite one arrives.
inline const EngineParams kInitialEngineParams{};
inline float finite_param(const EngineParams& p, Relaxed<float> EngineParams::*field) {
    const float v = (p.*field).load();
    return std::isfinite(v) ? v : (kInitialEngineParams.*field).load();
}

// The processing order as one whole: node kind codes, how many, and whether the graph is usable.
struct OrderSnapshot {
    std::array<std::uint32_t, kMaxChain> kinds{1u, 2u, 3u, 4u, 5u, 6u, 7u, 0u, 0u, 0u, 0u, 0u};
    std::uint32_t len = 7;
    bool valid = true;
};

struct EqBandValues {
    float freq = 1000.0f;
    float gain_db = 0.0f;
    float q = 1.0f;
    std::uint32_t shape = 0;
    bool enabled = false;
};

// The band list as one whole, with the five-band gains older settings carry.
struct EqBandsSnapshot {
    std::array<EqBandValues, kMaxEqBands> bands{};
    std::array<float, 5> legacy_gain_db{};
    std::uint32_t count = 0;
};

// Writers. `write_order` takes at most kMaxChain kinds; an invalid order plays nothing.
inline void write_order(EngineParams& p, bool valid, std::span<const std::uint32_t> kinds) {
    const std::size_t n = valid ? std::min(kinds.size(), kMaxChain) : 0;
    p.order_seq.begin_write();
    p.chain_valid = valid;
    for (std::size_t i = 0; i < n; ++i) p.chain_order[i] = kinds[i];
    p.chain_len = static_cast<std::uint32_t>(n);
    p.order_seq.end_write();
}

// Stores up to kMaxEqBands bands within the table's limits; the first five gains also go to
// the five-band cells.
inline void write_eq_bands(EngineParams& p, std::span<const EqBandValues> bands) {
    const std::size_t n = std::min(bands.size(), kMaxEqBands);
    p.bands_seq.begin_write();
    p.eq_band_count = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const EqBandValues& b = bands[i];
        const float gain = kEqGainRange.clamp(b.gain_db);
        p.eq_freq[i] = kEqFreqRange.clamp(b.freq);
        p.eq_gain[i] = gain;
        p.eq_q[i] = kEqQRange.clamp(b.q);
        p.eq_shape[i] = b.shape;
        p.eq_enabled[i] = b.enabled;
        if (i < 5) p.eq_gain_db[i] = gain;
    }
    p.bands_seq.end_write();
}

// Readers: fill `out` with a whole snapshot and return true, or leave it as it was when every
// try met a write (a writer storm; the caller keeps its last whole one).
inline constexpr int kSnapshotTries = 64;

inline bool read_order(const EngineParams& p, OrderSnapshot& out) {
    for (int t = 0; t < kSnapshotTries; ++t) {
        const std::uint32_t s = p.order_seq.begin_read();
        if ((s & 1u) != 0) continue;
        OrderSnapshot o;
        o.valid = p.chain_valid.load();
        o.len = std::min<std::uint32_t>(p.chain_len.load(), kMaxChain);
        for (std::uint32_t i = 0; i < kMaxChain; ++i) o.kinds[i] = i < o.len ? p.chain_order[i].load() : 0u;
        if (p.order_seq.end_read(s)) {
            out = o;
            return true;
        }
    }
    return false;
}

inline bool read_eq_bands(const EngineParams& p, EqBandsSnapshot& out) {
    for (int t = 0; t < kSnapshotTries; ++t) {
        const std::uint32_t s = p.bands_seq.begin_read();
        if ((s & 1u) != 0) continue;
        EqBandsSnapshot b;
        b.count = std::min<std::uint32_t>(p.eq_band_count.load(), kMaxEqBands);
        for (std::size_t i = 0; i < b.count; ++i)
            b.bands[i] = EqBandValues{p.eq_freq[i].load(), p.eq_gain[i].load(), p.eq_q[i].load(), p.eq_shape[i].load(),
                                      p.eq_enabled[i].load()};
        for (std::size_t i = 0; i < 5; ++i) b.legacy_gain_db[i] = p.eq_gain_db[i].load();
        if (p.bands_seq.end_read(s)) {
            out = b;
            return true;
        }
    }
    return false;
}

}  // namespace ombrix
