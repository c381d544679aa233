#pragma once
// The ACX master: a take brought to -20 dB RMS with its peaks held at -3.5 dBFS by a look-ahead
// limiter, written beside it as a mono 24-bit 48 kHz WAV. The file is streamed (three passes
// over it), so a take of any length needs the same small memory.
#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "studio/recorder/loudness.hpp"
#include "studio/recorder/recorder.hpp"

namespace ombrix {

inline constexpr float kAcxTargetDb = -20.0f;
inline constexpr float kAcxSilenceDb = -100.0f;
inline constexpr float kAcxCeiling = 0.6683439f;  // -3.5 dBFS
inline constexpr std::size_t kAcxLookahead = 240;  // 5 ms
inline constexpr float kAcxRelease = 0.99973965f;  // exp(-1/3840): 80 ms

// The three audiobook limits of a take, in the order RMS, peak, noise floor.
struct AcxChecks {
    bool rms = false;
    bool peak = false;
    bool floor = false;
    [[nodiscard]] bool all() const { return rms && peak && floor; }
};
[[nodiscard]] AcxChecks acx_checks(const TakeStats& s);

// The file a take is mastered from: processed, else raw.
[[nodiscard]] std::optional<std::filesystem::path> acx_source_path(const TakeInfo& take);
// "{name} - ACX.wav" in the source's folder.
[[nodiscard]] std::filesystem::path acx_output_path(const TakeInfo& take, const std::filesystem::path& source);

// Streaming look-ahead peak limiter: gain, then a gain envelope that ramps down linearly over
// the 240 samples before an over-ceiling sample, instant attack, 80 ms release. Output lags
// input by the look-ahead.
class AcxLimiter {
public:
    explicit AcxLimiter(float gain) : gain_(gain) {}
    // Takes one sample; calls emit(out) for the sample that became final, if any.
    template <class Emit>
    void push(float x, Emit&& emit) {
        const std::uint64_t i = n_++;
        const float y = x * gain_;
        const float mag = std::abs(y);
        const float r = mag > kAcxCeiling ? kAcxCeiling / mag : 1.0f;
        y_[i & kMask] = y;
        e_[i & kMask] = r;
        if (r < 1.0f) {
            const std::uint64_t reach = std::min<std::uint64_t>(i, kAcxLookahead);
            for (std::uint64_t k = 1; k <= reach; ++k) {
                float& e = e_[(i - k) & kMask];
                e = std::min(e, r + (1.0f - r) * static_cast<float>(k) / static_cast<float>(kAcxLookahead));
            }
        }
        if (i >= kAcxLookahead) emit(out(i - kAcxLookahead));
    }
    // Emits what the look-ahead still holds.
    template <class Emit>
    void finish(Emit&& emit) {
        const std::uint64_t first = n_ > kAcxLookahead ? n_ - kAcxLookahead : 0;
        for (std::uint64_t j = first; j < n_; ++j) emit(out(j));
    }

private:
    static constexpr std::uint64_t kMask = 255;  // ring of 256 > look-ahead
    float out(std::uint64_t j) {
        const float e = e_[j & kMask];
        c_ = e < c_ ? e : e + (c_ - e) * kAcxRelease;
        return std::clamp(y_[j & kMask] * c_, -kAcxCeiling, kAcxCeiling);
    }
    float gain_;
    float c_ = 1.0f;
    std::uint64_t n_ = 0;
    std::array<float, 256> y_{};
    std::array<float, 256> e_{};
};

// Masters source into output. The master is written to a hidden file beside output and renamed
// over it only when complete, so a failure or a stop leaves any earlier master as it was.
// Sources at other rates are resampled to 48 kHz. Returns the stats of the master as written.
Result<TakeStats> make_acx_master(const std::filesystem::path& source, const std::filesystem::path& output,
                                  std::stop_token stop = {});

struct AcxSaved {
    std::filesystem::path path;
    TakeStats stats;
};
using AcxResult = Result<AcxSaved>;

// One running master. Destroying it (a quit) stops the work and waits for it, so no temporary
// file stays behind and nothing is renamed into place half made.
class AcxJob {
public:
    static std::unique_ptr<AcxJob> start(std::filesystem::path source, std::filesystem::path output);
    // A job from its parts (tests hand in channels of their own).
    AcxJob(Receiver<AcxResult> rx, std::jthread thread) : rx_(std::move(rx)), thread_(std::move(thread)) {}
    AcxJob(const AcxJob&) = delete;
    AcxJob& operator=(const AcxJob&) = delete;
    ~AcxJob();
    // The result, once it has arrived; never waits.
    std::optional<AcxResult> poll();

private:
    Receiver<AcxResult> rx_;
    std::jthread thread_;
};

// The job's text of a failed master: outermost message first, joined by ": ".
[[nodiscard]] std::string acx_error_text(const Error& e);

}  // namespace ombrix
