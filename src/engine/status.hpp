#pragma once
// The meters, counters and last error text of one engine start, shared by its threads and the window.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/atomic_f32.hpp"
#include "engine/output/clock_line.hpp"

namespace ombrix {

inline constexpr std::size_t kSpectrumBands = 48;

struct EngineStatus {
    std::array<AtomicF32, kSpectrumBands> in_spectrum{};
    std::array<AtomicF32, kSpectrumBands> out_spectrum{};
    std::array<AtomicF32, 4> in_ch_peak{};
    std::atomic<std::uint64_t> in_channels{0};
    std::atomic<std::uint64_t> cable_underruns{0};
    std::atomic<std::uint64_t> cable_fill{0};
    std::atomic<std::uint64_t> in_frames{0};
    std::atomic<std::uint64_t> cable_frames{0};
    std::atomic<std::uint64_t> in_callbacks{0};
    AtomicF32 in_peak{0.f};
    AtomicF32 out_peak{0.f};
    AtomicF32 gate_gain{1.f};
    AtomicF32 ns_vad{0.f};
    AtomicF32 shield_gain{1.f};
    AtomicF32 deess_gr_db{0.f};
    AtomicF32 comp_gr_db{0.f};
    AtomicF32 limiter_gr_db{0.f};
    // The noise-suppression mode of the last block and how many samples the processed signal
    // lags the input in it, from the model actually loaded; packed so both are read together.
    std::atomic<std::uint64_t> ns_delay{0};
    // The capture device's clock as its delay-locked loop sees it: the outputs take their
    // resampling ratio and a burst-free fill level from it.
    PublishedClock capture_clock;

    static constexpr std::uint64_t pack_ns_delay(std::uint32_t mode, std::uint32_t delay) {
        return (std::uint64_t(mode) << 32) | delay;
    }

    // Replaces the last error text. Only stream error callbacks and device threads call this,
    // never the per-block audio path.
    void set_error(std::string text) {
        std::lock_guard lk(error_mu_);
        error_text_ = std::move(text);
    }
    [[nodiscard]] std::optional<std::string> error_text() const {
        std::lock_guard lk(error_mu_);
        return error_text_;
    }
    [[nodiscard]] bool has_error() const {
        std::lock_guard lk(error_mu_);
        return error_text_.has_value();
    }
    void clear_error() {
        std::lock_guard lk(error_mu_);
        error_text_.reset();
    }

private:
    mutable std::mutex error_mu_;
    std::optional<std::string> error_text_;
};

using SharedStatus = std::shared_ptr<EngineStatus>;

}  // namespace ombrix
