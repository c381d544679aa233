#pragma once
// Noise suppression behind the Denoise node: one engine per mode (RNNoise, the two
// DeepFilterNet models, the NVIDIA effects), at most one model in memory, the fall-backs
// when a model cannot be loaded, and the keyboard-click shield. Owned and run by the
// processing thread alone, on blocks of exactly 480 samples.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "engine/ns/dfn3/runtime.hpp"
#include "engine/ns/nvafx.hpp"
#include "engine/ns/rnnoise.hpp"

namespace ombrix {

inline constexpr std::size_t kNsBlock = 480;

enum class NsMode : std::uint32_t { Off = 0, Light = 1, Fast = 2, Best = 3, Rtx = 4, RtxEcho = 5, DeEcho = 6 };

// Settings' stored number; anything above 6 reads as OFF.
[[nodiscard]] NsMode ns_mode_from(std::uint32_t v);

// The model runtime's entry points and the NVIDIA search folders. The defaults are the real
// ones; tests put their own in to watch the model choice without the real networks.
struct NsBackend {
    using LoadModelFn = Result<std::shared_ptr<const dfn3::Model>> (*)(std::span<const std::uint8_t>);
    using CreateRuntimeFn = Result<std::unique_ptr<dfn3::Runtime>> (*)(std::shared_ptr<const dfn3::Model>,
                                                                      const dfn3::RuntimeParams&);
    using ArchiveFn = std::span<const std::uint8_t> (*)();

    LoadModelFn load_model = &dfn3::load_model_archive;
    CreateRuntimeFn create_runtime = &dfn3::Runtime::create;
    ArchiveFn best_archive = &dfn3::best_model_archive;
    ArchiveFn fast_archive = &dfn3::fast_model_archive;
    std::vector<std::filesystem::path> nvafx_folders = nvafx_default_folders();
};

struct DfnEngine {
    std::unique_ptr<dfn3::Runtime> runtime;
    float atten_lim_db = 100.0f;
    float pf_beta = 0.0f;
};

Result<DfnEngine> dfn_start(std::span<const std::uint8_t> archive, float strength_db, float post_filter,
                            const NsBackend& backend = NsBackend{});
// The hop's local SNR in dB; nothing when the runtime failed, and then the output is the input.
std::optional<float> dfn_process(DfnEngine& e, std::span<const float, kNsBlock> in, std::span<float, kNsBlock> out,
                                 float strength_db, float post_filter);

struct NsDfnFast { DfnEngine dfn; };
struct NsDfnBest { DfnEngine dfn; };
struct NsNvDenoiser { NvEffect fx; };
struct NsNvDereverbDenoiser { NvEffect fx; };
struct NsNvDereverb { NvEffect fx; };
using NsEngine = std::variant<std::monostate, NsDfnFast, NsDfnBest, NsNvDenoiser, NsNvDereverbDenoiser, NsNvDereverb>;

enum class NsEngineKind : std::uint8_t { None, DfnFast, DfnBest, NvDenoiser, NvDereverbDenoiser, NvDereverb };

struct NsState {
    NsEngine engine;
    std::unique_ptr<rnnoise::Denoiser> rnnoise;  // made at the first block that needs it
    std::array<float, kNsBlock> rnn_in{};        // block samples times 32768
    std::array<float, kNsBlock> rnn_out{};       // same scale
    float shield_level = 1.0f;
    std::uint32_t shield_hold = 0;
    std::uint32_t voice_run = 0;
    bool models_enabled = false;
    bool nvafx_available = false;

    // Retry policy: a load that failed is not tried again while the mode stays the same; any
    // change of mode (through LIGHT too) allows one new attempt. So a missing model costs one
    // load attempt per mode change, never one per block.
    NsMode last_mode = NsMode::Off;
    std::optional<NsMode> failed_mode;

    NsBackend backend;
};

struct NsResult {
    float vad = 0.0f;
    float shield_gain = 1.0f;
};

[[nodiscard]] NsEngineKind ns_engine_kind(const NsState& s);

// Probes for the NVIDIA library when models are enabled and loads the mode's engine
// (nothing for OFF). Never fails: a failed load leaves no engine.
NsState ns_state_new(bool models_enabled, NsMode mode, float strength_db, float post_filter, float rtx_intensity,
                     NsBackend backend = NsBackend{});

// Keeps or replaces the loaded engine for a mode 1..6.
void ns_select_engine(NsState& s, NsMode mode, float strength_db, float post_filter, float rtx_intensity);

// One block of a mode 1..6: writes the whole output; returns the voice probability and the
// shield gain.
NsResult ns_process(NsState& s, NsMode mode, std::span<const float, kNsBlock> in, std::span<float, kNsBlock> out,
                    float strength_db, float post_filter, float kb_guard, float rtx_intensity);

// The keyboard-click shield on the output block y, for a guard 0.01 < g <= 1, the RNNoise
// voice probability h, the voice estimate m, and the input block's peak and energy.
struct NsShieldStep {
    float level = 1.0f;    // shield gain at the end of the block
    float target = 1.0f;   // the gain it glided towards
    bool blended = false;  // a click inside speech was mixed with RNNoise's output
};
NsShieldStep ns_shield(NsState& s, float g, float h, float m, float peak, float energy, std::span<float, kNsBlock> y);

// How many samples the processed signal lags the input in a mode, by the design's table:
// OFF 0, BEST 1440, every other mode 480.
[[nodiscard]] std::uint32_t ns_table_delay(NsMode mode);
// The same, but a model mode running a loaded DeepFilterNet model takes that model's own
// delay (480 per hop of look-ahead plus one).
[[nodiscard]] std::uint32_t ns_delay_for_mode(const NsState& s, NsMode mode);

}  // namespace ombrix
