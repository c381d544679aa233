#pragma once
// Noise suppression behind the Denoise node: one engine per mode (RNNoise, the two
// DeepFilterNet models, the NVIDIA effects), at most one model in memory, the fall-backs
// when a model cannot be loaded, and the keyboard-click shield. Owned and run by the
// processing thread alone, on blocks of exactly 480 samples.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/thread.hpp"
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

// One load's outcome. The loader fills the box; the processing thread swaps its own engine
// into it and hands it back, so the old engine is freed on the loader's thread.
struct NsLoaded {
    NsEngine engine;
    NsMode mode = NsMode::Off;
    std::uint64_t seq = 0;
    bool failed = false;  // the mode's own engine did not load (engine may hold a fall-back)
    // A model the loader already ran over the recent input: it has seen input blocks up to
    // `fed` (exclusive), and `last_out` is what it made of the last one.
    bool warmed = false;
    std::uint64_t fed = 0;
    std::array<float, kNsBlock> last_out{};
};

// The recent input, written block by block by the processing thread and read by the loader
// while it warms a model. Samples are atomics stored with release and loaded with acquire, so
// a reader that finds the writer has come round to the slot it copied knows the copy is void.
class NsInputRing {
public:
    static constexpr std::size_t kBlocks = 640;  // more than the pre-roll and the catch-up
    NsInputRing();
    // Writer only. `fresh`: the input does not follow on from the previous block.
    void push(std::span<const float, kNsBlock> x, bool fresh);
    [[nodiscard]] std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    // The first block of the unbroken run that ends at the newest.
    [[nodiscard]] std::uint64_t run_start() const { return run_start_.load(std::memory_order_acquire); }
    // Copies block n; false when it is not written yet or already overwritten.
    bool read(std::uint64_t n, std::span<float, kNsBlock> out) const;

private:
    std::unique_ptr<std::atomic<float>[]> samples_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> run_start_{0};
};

// How much recent input the loader runs a model over before handing it back: its feature
// normalisation follows the input with a one-second time constant, and a model that has heard
// less plays a different level in quiet passages than the one it replaces.
inline constexpr std::uint64_t kNsLoaderPrerollBlocks = 500;

// Loads engines for a mode 2..6 the way ns_select_engine does, without touching any state.
NsLoaded ns_load_engine(const NsBackend& backend, bool models_enabled, NsMode mode, float strength_db,
                        float post_filter, float rtx_intensity);

// The model loader thread "ombrix-ns-loader". The processing thread talks to it through
// lock-free slots only: request, take_ready and give_back never allocate, lock or wait.
class NsLoader {
public:
    static Result<std::unique_ptr<NsLoader>> start(NsBackend backend, bool models_enabled);
    ~NsLoader();  // stops, joins and frees whatever is still in flight
    NsLoader(const NsLoader&) = delete;
    NsLoader& operator=(const NsLoader&) = delete;

    // Asks for the mode's engine; returns the request's number. A newer request replaces an
    // older one that has not started loading.
    std::uint64_t request(NsMode mode, float strength_db, float post_filter, float rtx_intensity);
    // A loaded box, or null while nothing is ready.
    NsLoaded* take_ready();
    // False when the return slots are full; keep the box and try again later.
    bool give_back(NsLoaded* box);
    // The recent input; only the processing thread pushes into it.
    NsInputRing& input() { return input_; }

private:
    NsLoader(NsBackend backend, bool models_enabled);
    void run();
    void ring();
    void free_returned();
    void warm(NsLoaded& box, std::uint64_t seq, float strength_db, float post_filter);

    static constexpr std::size_t kReturnSlots = 4;
    std::atomic<std::uint64_t> request_{0};  // number << 8 | mode
    std::atomic<float> strength_{100.0f};
    std::atomic<float> post_{0.0f};
    std::atomic<float> rtx_{1.0f};
    std::atomic<NsLoaded*> ready_{nullptr};
    std::array<std::atomic<NsLoaded*>, kReturnSlots> returned_{};
    std::atomic<std::uint32_t> bell_{0};
    std::atomic<bool> quit_{false};
    std::uint64_t next_seq_ = 0;  // the processing thread's alone
    NsBackend backend_;
    bool models_enabled_ = false;
    NsInputRing input_;
    NamedThread thread_;
};

// Pre-rolls: a model needs its longest look-ahead; RNNoise's gains take longer to settle, and
// its frames are cheap.
inline constexpr std::size_t kNsModelPrerollBlocks = 4;
inline constexpr std::size_t kNsHistoryBlocks = 16;
// A model's recurrent state takes longer still: a model stream runs beside the playing one on
// this many live blocks (one extra hop each) before it takes over.
inline constexpr std::uint32_t kNsModelWarmBlocks = 20;
// A model the loader warmed is caught up on the blocks that arrived since, this many hops a
// block beside the playing one, as long as the input ring still holds them; one that fell
// further behind starts over on the live input. A model kept loaded through LIGHT catches up on
// the last kNsKeptCatchUpBlocks the same way.
inline constexpr std::uint32_t kNsCatchUpHops = 3;
inline constexpr std::uint64_t kNsCatchUpBlocks = 512;
inline constexpr std::uint64_t kNsKeptCatchUpBlocks = 150;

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

    // With a loader, engines are loaded off this thread and switched in without a gap; without
    // one, ns_process loads them itself (tests and the first load at start).
    std::unique_ptr<NsLoader> loader;
    NsMode running = NsMode::Off;  // the mode whose output is playing
    std::uint64_t want_seq = 0;    // the request whose box is awaited; 0 for none
    std::unique_ptr<NsLoaded> incoming;  // the awaited box once loaded
    std::unique_ptr<NsLoaded> pending_return;
    std::array<float, kNsHistoryBlocks * kNsBlock> history{};  // recent input, oldest first
    std::uint32_t history_blocks = 0;
    std::array<float, kNsBlock> note_block{};  // input gathered while the stage is left out
    std::size_t note_fill = 0;
    std::array<float, kNsBlock> prev_out{};  // the playing stream's last block before the alignment delay
    std::array<float, kNsBlock> cur_out{};
    std::array<float, kNsBlock> new_out{};
    std::uint32_t align = 0;  // extra samples the playing stream is held back to line up a switch
    bool rnn_ran = false;     // RNNoise saw the previous block
    // The model stream warming up to take over, its mode, blocks so far and last output.
    const void* warm_target = nullptr;
    NsMode warm_mode = NsMode::Off;
    std::uint32_t warm_blocks = 0;
    std::uint64_t warm_fed = 0;  // the next input block the warming stream needs
    std::array<float, kNsBlock> catch_up_in{};
    std::array<float, kNsBlock> warm_out{};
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

// Starts the model loader and makes the RNNoise state, so later switches do neither on the
// processing thread. A loader that cannot start leaves the loads on the calling thread.
Result<void> ns_attach_loader(NsState& s);

// Keeps or replaces the loaded engine for a mode 1..6.
void ns_select_engine(NsState& s, NsMode mode, float strength_db, float post_filter, float rtx_intensity);

// One block of a mode: writes the whole output; returns the voice probability and the shield
// gain. OFF plays the input through, held back to line up with what played before a switch
// until a near-silent block, without the shield (voice probability and shield gain 1).
NsResult ns_process(NsState& s, NsMode mode, std::span<const float, kNsBlock> in, std::span<float, kNsBlock> out,
                    float strength_db, float post_filter, float kb_guard, float rtx_intensity);

// The input of a block noise suppression did not run on (bypass, OFF, no Denoise node), so the
// recent input its warm-ups use stays current.
void ns_note_input(NsState& s, std::span<const float> x);
// Noise suppression runs again after blocks it did not see: nothing from before the gap plays.
// The alignment hold goes, RNNoise and a warming model start again from the recent input, and a
// model's look-ahead is refilled from it. Allocates nothing.
void ns_after_gap(NsState& s);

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
// The delay of what is playing now: the running mode's delay plus the alignment hold.
[[nodiscard]] std::uint32_t ns_running_delay(const NsState& s);
// OFF plays the input as it comes: nothing fades or lines up, so the stage may be left out.
[[nodiscard]] bool ns_passes_through(const NsState& s);

}  // namespace ombrix
