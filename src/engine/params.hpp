#pragma once
// The one block through which every processing parameter travels from the window to the
// audio side. Every field is an independent lock-free cell read and written whole with
// relaxed ordering; readers tolerate seeing fields of two different fills.
#include <array>
#include <cstdint>
#include <memory>

#include "common/atomic_f32.hpp"

namespace ombrix {

inline constexpr std::size_t kMaxEqBands = 12;
inline constexpr std::size_t kMaxChain = 12;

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
};

using SharedParams = std::shared_ptr<EngineParams>;

}  // namespace ombrix
