#include "engine/ns/ns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix {

namespace {

struct NvChoice {
    const char* effect;
    const char* model;
};

NvChoice nv_choice(NsMode m) {
    switch (m) {
        case NsMode::RtxEcho: return {"dereverb_denoiser", "dereverb_denoiser_48k"};
        case NsMode::DeEcho: return {"dereverb", "dereverb_48k"};
        default: return {"denoiser", "denoiser_48k"};
    }
}

NsEngineKind wanted_engine(NsMode m) {
    switch (m) {
        case NsMode::Fast: return NsEngineKind::DfnFast;
        case NsMode::Best: return NsEngineKind::DfnBest;
        case NsMode::Rtx: return NsEngineKind::NvDenoiser;
        case NsMode::RtxEcho: return NsEngineKind::NvDereverbDenoiser;
        case NsMode::DeEcho: return NsEngineKind::NvDereverb;
        default: return NsEngineKind::None;
    }
}

bool is_rtx(NsMode m) { return m == NsMode::Rtx || m == NsMode::RtxEcho || m == NsMode::DeEcho; }

// The runtime may already name the step; say it once.
Error with_context_once(Error e, const char* line) {
    if (e.context.empty() || e.context.back() != line) e.with_context(line);
    return e;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Keyboard-click shield constants; the glide coefficients are 8 ms up and 65 ms down at 48 kHz.
constexpr float kClickCrest = 4.2f;
constexpr std::uint32_t kHoldBlocks = 18;
constexpr float kGlideUp = 0.9973992f;
constexpr float kGlideDown = 0.99967957f;
// Below -60 dBFS a jump in the signal's delay is inaudible.
constexpr float kSlipPeak = 0.001f;

}  // namespace

NsMode ns_mode_from(std::uint32_t v) { return v <= 6 ? static_cast<NsMode>(v) : NsMode::Off; }

Result<DfnEngine> dfn_start(std::span<const std::uint8_t> archive, float strength_db, float post_filter,
                            const NsBackend& backend) {
    auto model = backend.load_model(archive);
    if (!model) return fail_with(with_context_once(std::move(model.error()), "reading DeepFilterNet model"));
    dfn3::RuntimeParams p;
    p.atten_lim_db = strength_db;
    p.post_filter_beta = std::max(0.0f, post_filter);
    p.min_db_thresh = -15.0f;
    p.max_db_erb_thresh = 35.0f;
    p.max_db_df_thresh = 35.0f;
    p.compact_weights = true;  // the exact f32 weights are for the reference tests
    auto rt = backend.create_runtime(std::move(*model), p);
    if (!rt) return fail_with(with_context_once(std::move(rt.error()), "starting DeepFilterNet"));
    if (!*rt) return fail_with(Error("no runtime").with_context("starting DeepFilterNet"));
    return DfnEngine{std::move(*rt), strength_db, post_filter};
}

std::optional<float> dfn_process(DfnEngine& e, std::span<const float, kNsBlock> in, std::span<float, kNsBlock> out,
                                 float strength_db, float post_filter) {
    if (!(strength_db == e.atten_lim_db)) {
        e.atten_lim_db = strength_db;
        e.runtime->set_atten_lim(strength_db);
    }
    if (!(post_filter == e.pf_beta)) {
        e.pf_beta = post_filter;
        e.runtime->set_post_filter_beta(post_filter);
    }
    auto snr = e.runtime->process_hop(in, out);
    if (!snr) {
        std::copy(in.begin(), in.end(), out.begin());
        return std::nullopt;
    }
    return *snr;
}

NsEngineKind ns_engine_kind(const NsState& s) { return static_cast<NsEngineKind>(s.engine.index()); }

NsState ns_state_new(bool models_enabled, NsMode mode, float strength_db, float post_filter, float rtx_intensity,
                     NsBackend backend) {
    NsState s;
    s.backend = std::move(backend);
    s.models_enabled = models_enabled;
    if (models_enabled) s.nvafx_available = find_nvafx_sdk_in(s.backend.nvafx_folders, "denoiser_48k").has_value();
    rnnoise::prepare();  // FFT plans and weight tables before any audio flows
    if (mode != NsMode::Off) ns_select_engine(s, mode, strength_db, post_filter, rtx_intensity);
    s.running = mode;
    return s;
}

NsLoaded ns_load_engine(const NsBackend& backend, bool models_enabled, NsMode mode, float strength_db,
                        float post_filter, float rtx_intensity) {
    NsLoaded out;
    out.mode = mode;
    if (!models_enabled || wanted_engine(mode) == NsEngineKind::None) return out;

    auto start_fast = [&]() -> bool {
        auto e = dfn_start(backend.fast_archive(), strength_db, post_filter, backend);
        if (!e) return false;
        out.engine = NsDfnFast{std::move(*e)};
        return true;
    };

    switch (mode) {
        case NsMode::Fast:
            if (!start_fast()) out.failed = true;
            break;
        case NsMode::Best: {
            auto e = dfn_start(backend.best_archive(), strength_db, post_filter, backend);
            if (e)
                out.engine = NsDfnBest{std::move(*e)};
            else
                out.failed = true;
            break;
        }
        default: {
            const NvChoice c = nv_choice(mode);
            auto fx = nvafx_load_in(backend.nvafx_folders, c.effect, c.model, rtx_intensity);
            if (fx) {
                if (mode == NsMode::Rtx)
                    out.engine = NsNvDenoiser{std::move(*fx)};
                else if (mode == NsMode::RtxEcho)
                    out.engine = NsNvDereverbDenoiser{std::move(*fx)};
                else
                    out.engine = NsNvDereverb{std::move(*fx)};
            } else {
                // The effect is not tried again until the mode changes, whether or not the
                // fall-back model starts.
                out.failed = true;
                (void)start_fast();
            }
            break;
        }
    }
    return out;
}

void ns_select_engine(NsState& s, NsMode mode, float strength_db, float post_filter, float rtx_intensity) {
    if (mode == NsMode::Off || mode == NsMode::Light) {
        // LIGHT keeps whatever model is loaded, ready for its mode to return.
        s.last_mode = mode;
        return;
    }
    const bool changed = mode != s.last_mode;
    s.last_mode = mode;
    if (changed) s.failed_mode.reset();
    if (ns_engine_kind(s) == wanted_engine(mode)) return;
    if (s.failed_mode == mode) return;  // keep what the failed attempt left until the mode changes

    s.engine = std::monostate{};  // the old model goes before the next one is read
    if (!s.models_enabled) return;
    NsLoaded l = ns_load_engine(s.backend, s.models_enabled, mode, strength_db, post_filter, rtx_intensity);
    s.engine = std::move(l.engine);
    if (l.failed) s.failed_mode = mode;
}

// ---- the model loader ----

NsInputRing::NsInputRing() : samples_(new std::atomic<float>[kBlocks * kNsBlock]) {
    for (std::size_t i = 0; i < kBlocks * kNsBlock; ++i) samples_[i].store(0.0f, std::memory_order_relaxed);
}

void NsInputRing::push(std::span<const float, kNsBlock> x, bool fresh) {
    const std::uint64_t n = written_.load(std::memory_order_relaxed);
    if (fresh) run_start_.store(n, std::memory_order_release);
    std::atomic<float>* slot = samples_.get() + (n % kBlocks) * kNsBlock;
    // Release stores: a reader that sees one of them also sees the count that allowed it.
    for (std::size_t i = 0; i < kNsBlock; ++i) slot[i].store(x[i], std::memory_order_release);
    written_.store(n + 1, std::memory_order_release);
}

bool NsInputRing::read(std::uint64_t n, std::span<float, kNsBlock> out) const {
    if (n >= written()) return false;
    const std::atomic<float>* slot = samples_.get() + (n % kBlocks) * kNsBlock;
    for (std::size_t i = 0; i < kNsBlock; ++i) out[i] = slot[i].load(std::memory_order_acquire);
    // Block n + kBlocks reuses the slot; once its turn has come the copy may be torn.
    return written() < n + kBlocks;
}

NsLoader::NsLoader(NsBackend backend, bool models_enabled)
    : backend_(std::move(backend)), models_enabled_(models_enabled) {}

Result<std::unique_ptr<NsLoader>> NsLoader::start(NsBackend backend, bool models_enabled) {
    std::unique_ptr<NsLoader> l(new NsLoader(std::move(backend), models_enabled));
    NsLoader* raw = l.get();
    auto t = NamedThread::spawn("ombrix-ns-loader", [raw] { raw->run(); });
    if (!t) return fail_with(std::move(t.error()).with_context("starting the model loader"));
    l->thread_ = std::move(*t);
    return l;
}

NsLoader::~NsLoader() {
    quit_.store(true, std::memory_order_release);
    ring();
    if (thread_.joinable()) thread_.join();
    delete ready_.exchange(nullptr);
    free_returned();
}

void NsLoader::ring() {
    bell_.fetch_add(1, std::memory_order_release);
    bell_.notify_one();
}

std::uint64_t NsLoader::request(NsMode mode, float strength_db, float post_filter, float rtx_intensity) {
    strength_.store(strength_db, std::memory_order_relaxed);
    post_.store(post_filter, std::memory_order_relaxed);
    rtx_.store(rtx_intensity, std::memory_order_relaxed);
    const std::uint64_t seq = ++next_seq_;
    request_.store((seq << 8) | std::uint64_t(mode), std::memory_order_release);
    ring();
    return seq;
}

NsLoaded* NsLoader::take_ready() { return ready_.exchange(nullptr, std::memory_order_acq_rel); }

bool NsLoader::give_back(NsLoaded* box) {
    for (auto& slot : returned_) {
        NsLoaded* expected = nullptr;
        if (slot.compare_exchange_strong(expected, box, std::memory_order_acq_rel)) {
            ring();
            return true;
        }
    }
    return false;
}

void NsLoader::free_returned() {
    for (auto& slot : returned_) delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

// Runs a freshly loaded model over the recent input and on until it has caught up with the
// processing thread, so it takes over with the state of one that has been running all along.
void NsLoader::warm(NsLoaded& box, std::uint64_t seq, float strength_db, float post_filter) {
    DfnEngine* e = nullptr;
    if (auto* f = std::get_if<NsDfnFast>(&box.engine)) e = &f->dfn;
    if (auto* b = std::get_if<NsDfnBest>(&box.engine)) e = &b->dfn;
    if (!e) return;
    const std::uint64_t now = input_.written();
    std::uint64_t n = std::max(input_.run_start(), now - std::min(now, kNsLoaderPrerollBlocks));
    std::array<float, kNsBlock> in{};
    // Far more hops than a pre-roll needs means this thread cannot keep up; the processing
    // thread then catches up from where it stopped, or starts the model cold.
    for (std::uint64_t hops = 0; hops < 4 * kNsLoaderPrerollBlocks; ++hops) {
        if (quit_.load(std::memory_order_acquire) || (request_.load(std::memory_order_acquire) >> 8) != seq) break;
        if (n >= input_.written() || !input_.read(n, in)) break;
        (void)dfn_process(*e, in, box.last_out, strength_db, post_filter);
        ++n;
        box.warmed = true;
    }
    box.fed = n;
}

void NsLoader::run() {
    std::uint64_t done = 0;
    for (;;) {
        const std::uint32_t bell = bell_.load(std::memory_order_acquire);
        if (quit_.load(std::memory_order_acquire)) return;
        free_returned();
        const std::uint64_t req = request_.load(std::memory_order_acquire);
        const std::uint64_t seq = req >> 8;
        if (seq != done) {
            done = seq;
            auto* box = new NsLoaded(ns_load_engine(backend_, models_enabled_, NsMode(req & 0xff),
                                                    strength_.load(std::memory_order_relaxed),
                                                    post_.load(std::memory_order_relaxed),
                                                    rtx_.load(std::memory_order_relaxed)));
            box->seq = seq;
            warm(*box, seq, strength_.load(std::memory_order_relaxed), post_.load(std::memory_order_relaxed));
            delete ready_.exchange(box, std::memory_order_acq_rel);  // one nobody took is stale
            continue;
        }
        bell_.wait(bell, std::memory_order_acquire);
    }
}

Status ns_attach_loader(NsState& s) {
    if (!s.rnnoise) s.rnnoise = rnnoise::Denoiser::create();
    auto l = NsLoader::start(s.backend, s.models_enabled);
    if (!l) return fail_with(std::move(l.error()));
    s.loader = std::move(*l);
    return {};
}

NsShieldStep ns_shield(NsState& s, float g, float h, float m, float peak, float energy, std::span<float, kNsBlock> y) {
    const float rms = std::sqrt(energy / float(kNsBlock));
    const float crest = peak / (rms + 0.000001f);
    const float t = 0.12f + 0.33f * g;  // voice threshold
    const float u = 0.82f * t;          // keep threshold
    const float r = std::pow(10.0f, -36.0f * g / 20.0f);
    const bool clicky = crest > kClickCrest && h < 0.72f;
    auto count_voice = [&] {
        if (s.voice_run < std::numeric_limits<std::uint32_t>::max()) ++s.voice_run;
    };
    if ((s.voice_run > 0 && m >= u) || (!clicky && h >= t && m >= t)) {
        s.shield_hold = kHoldBlocks;
        count_voice();
    } else if (!clicky && m >= u) {
        count_voice();
    } else {
        if (s.shield_hold > 0) --s.shield_hold;
        s.voice_run = 0;
    }

    float target;
    bool blended = false;
    if (s.shield_hold > 0) {
        if (crest > kClickCrest && g >= 0.6f && h < 0.35f) {
            // A click inside speech: lean on RNNoise's version of the block and dip a little.
            for (std::size_t i = 0; i < kNsBlock; ++i) y[i] = 0.5f * y[i] + 0.5f * (s.rnn_out[i] / 32768.0f);
            target = std::max(r, 0.35f);
            blended = true;
        } else {
            target = 1.0f;
        }
    } else {
        target = r;
    }
    float level = s.shield_level;
    for (std::size_t i = 0; i < kNsBlock; ++i) {
        const float c = level < target ? kGlideUp : kGlideDown;
        level = c * level + (1.0f - c) * target;
        y[i] *= level;
    }
    s.shield_level = level;
    return {level, target, blended};
}


namespace {

// What a mode plays on a given engine.
enum class Stream : std::uint8_t { Pass, Rnn, Dfn, Nv };

DfnEngine* dfn_of(NsEngine& e) {
    if (auto* f = std::get_if<NsDfnFast>(&e)) return &f->dfn;
    if (auto* b = std::get_if<NsDfnBest>(&e)) return &b->dfn;
    return nullptr;
}

NvEffect* nv_of(NsEngine& e) {
    if (auto* x = std::get_if<NsNvDenoiser>(&e)) return &x->fx;
    if (auto* x = std::get_if<NsNvDereverbDenoiser>(&e)) return &x->fx;
    if (auto* x = std::get_if<NsNvDereverb>(&e)) return &x->fx;
    return nullptr;
}

Stream stream_of(NsEngine& e, NsMode m) {
    if (m == NsMode::Light) return Stream::Rnn;
    if (m == NsMode::Off) return Stream::Pass;
    if (m == NsMode::Fast || m == NsMode::Best) return dfn_of(e) ? Stream::Dfn : Stream::Pass;
    if (nv_of(e)) return Stream::Nv;
    return dfn_of(e) ? Stream::Dfn : Stream::Pass;
}

struct Knobs {
    float strength_db, post_filter, rtx_intensity;
    bool shield;
};

struct StreamOut {
    float o;     // voice estimate
    bool blend;  // mix it with RNNoise's
};

// One block of a stream; rnn_out must already hold RNNoise's output for this block.
StreamOut run_stream(NsState& s, NsEngine& e, Stream k, NsMode m, std::span<const float, kNsBlock> x,
                     std::span<float, kNsBlock> y, float h, const Knobs& kn) {
    const bool model_mode = m == NsMode::Fast || m == NsMode::Best;
    switch (k) {
        case Stream::Rnn:
            for (std::size_t i = 0; i < kNsBlock; ++i) y[i] = s.rnn_out[i] / 32768.0f;
            return {h, false};
        case Stream::Dfn: {
            if (auto snr = dfn_process(*dfn_of(e), x, y, kn.strength_db, kn.post_filter))
                return {clamp01((*snr + 8.0f) * 0.0625f), true};
            return {h, true};
        }
        case Stream::Nv: {
            NvEffect* fx = nv_of(e);
            const float t = clamp01(kn.rtx_intensity);
            if (std::fabs(t - fx->last_intensity) > 0.0001f) {
                fx->last_intensity = t;
                fx->set_intensity(t);
            }
            if (fx->run(x.data(), y.data(), unsigned(kNsBlock))) return {kn.shield ? h : 1.0f, false};
            std::copy(x.begin(), x.end(), y.begin());
            return {h, false};
        }
        case Stream::Pass: break;
    }
    std::copy(x.begin(), x.end(), y.begin());
    return {h, model_mode};
}

float rnn_block(NsState& s, const float* x) {
    for (std::size_t i = 0; i < kNsBlock; ++i) s.rnn_in[i] = 32768.0f * x[i];
    return clamp01(s.rnnoise->process_frame(s.rnn_in, s.rnn_out));
}

// Sample n of a stream held back by `lag` samples, from its previous and current blocks.
inline float held(const std::array<float, kNsBlock>& prev, const std::array<float, kNsBlock>& cur, std::size_t n,
                  std::uint32_t lag) {
    return n >= lag ? cur[n - lag] : prev[kNsBlock + n - lag];
}

// The hold of the new stream, below one block, that lines it up best with the old output.
std::uint32_t best_lag(std::span<const float, kNsBlock> old, const std::array<float, kNsBlock>& prev,
                       const std::array<float, kNsBlock>& cur) {
    float eo = 0.0f;
    for (float v : old) eo += v * v;
    if (!(eo > 1e-9f)) return 0;
    std::uint32_t best = 0;
    float best_score = -1e30f;
    for (std::uint32_t lag = 0; lag < kNsBlock; ++lag) {
        float dot = 0.0f, en = 0.0f;
        for (std::size_t n = 0; n < kNsBlock; ++n) {
            const float z = held(prev, cur, n, lag);
            dot += old[n] * z;
            en += z * z;
        }
        const float score = dot / std::sqrt(en + 1e-12f);
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    return best;
}

void return_box(NsState& s, std::unique_ptr<NsLoaded> box) {
    if (s.loader->give_back(box.get())) {
        (void)box.release();
        return;
    }
    if (!s.pending_return)
        s.pending_return = std::move(box);
    else
        s.incoming = std::move(box);  // nowhere to put it now: kept, and dropped as stale later
}

// Follows the wanted mode with the loader. Returns the engine the wanted mode is to run on
// once it can take over, or null while the playing mode carries on.
NsEngine* follow_mode(NsState& s, NsMode mode, const Knobs& kn) {
    if (s.pending_return && s.loader->give_back(s.pending_return.get())) (void)s.pending_return.release();
    if (mode != s.last_mode) {
        s.last_mode = mode;
        s.failed_mode.reset();
        s.want_seq = 0;
        const NsEngineKind want = wanted_engine(mode);
        if (want != NsEngineKind::None && ns_engine_kind(s) != want && s.models_enabled)
            s.want_seq = s.loader->request(mode, kn.strength_db, kn.post_filter, kn.rtx_intensity);
    }
    if (s.incoming && s.incoming->seq != s.want_seq && !s.pending_return) return_box(s, std::move(s.incoming));
    if (s.want_seq != 0 && !s.incoming && !s.pending_return) {
        std::unique_ptr<NsLoaded> b(s.loader->take_ready());
        if (b && b->seq == s.want_seq)
            s.incoming = std::move(b);
        else if (b)
            return_box(s, std::move(b));
    }
    if (mode == s.running) return nullptr;
    if (s.want_seq == 0) return &s.engine;
    if (s.incoming && s.incoming->seq == s.want_seq) return &s.incoming->engine;
    return nullptr;
}

// The playing mode becomes `mode`, on `target`; a loaded box's engine is swapped in and the old
// one goes back to the loader.
void take_over(NsState& s, NsMode mode, NsEngine* target) {
    if (s.incoming && target == &s.incoming->engine) {
        if (s.incoming->failed) s.failed_mode = mode;
        std::swap(s.engine, s.incoming->engine);
        return_box(s, std::move(s.incoming));
    }
    s.want_seq = 0;
    s.running = mode;
}

}  // namespace

NsResult ns_process(NsState& s, NsMode mode, std::span<const float, kNsBlock> x, std::span<float, kNsBlock> y,
                    float strength_db, float post_filter, float kb_guard, float rtx_intensity) {
    float peak = 0.0f, energy = 0.0f;
    for (float v : x) {
        peak = std::max(peak, std::fabs(v));
        energy += v * v;
    }
    const float g = clamp01(kb_guard);
    const bool shield = g > 0.01f && mode != NsMode::Off;
    const Knobs kn{strength_db, post_filter, rtx_intensity, shield};

    NsEngine* target = nullptr;
    if (s.loader) {
        target = follow_mode(s, mode, kn);
    } else {
        ns_select_engine(s, mode, strength_db, post_filter, rtx_intensity);
        s.running = mode;
    }
    const Stream old_k = stream_of(s.engine, s.running);
    const Stream new_k = target ? stream_of(*target, mode) : old_k;
    const bool same = new_k == old_k && (new_k == Stream::Pass || new_k == Stream::Rnn || target == &s.engine);
    const bool fade = target && !same;

    // RNNoise: a cold or stale state is first run over the recent input, so its first block
    // is speech, not its start-up silence.
    const std::size_t hist = s.history_blocks;
    const float* hist0 = s.history.data() + (kNsHistoryBlocks - hist) * kNsBlock;
    float h = 0.0f;
    const bool need_rnn = mode == NsMode::Light || shield || s.running == NsMode::Light || (fade && new_k == Stream::Rnn);
    if (need_rnn) {
        if (!s.rnnoise) s.rnnoise = rnnoise::Denoiser::create();
        if (s.loader && !s.rnn_ran) {
            // Left off for a while, the state is stale: start afresh on the recent input.
            s.rnnoise->reset();
            for (std::size_t b = 0; b < hist; ++b) (void)rnn_block(s, hist0 + b * kNsBlock);
        }
        if (fade && new_k == Stream::Rnn)
            for (std::size_t i = 0; i < kNsBlock; ++i) s.new_out[i] = s.rnn_out[i] / 32768.0f;
        h = rnn_block(s, x.data());
    }
    s.rnn_ran = need_rnn;

    // The playing stream, through its alignment hold.
    StreamOut so = run_stream(s, s.engine, old_k, s.running, x, s.cur_out, h, kn);
    for (std::size_t n = 0; n < kNsBlock; ++n) y[n] = held(s.prev_out, s.cur_out, n, s.align);
    s.prev_out = s.cur_out;

    // Warm the new stream on the recent input; its last history block is the block before this.
    auto preroll = [&](std::array<float, kNsBlock>& last) {
        last.fill(0.0f);
        for (std::size_t b = hist - std::min(hist, kNsModelPrerollBlocks); b < hist; ++b)
            (void)run_stream(s, *target, new_k, mode, std::span<const float, kNsBlock>(hist0 + b * kNsBlock, kNsBlock),
                             last, h, kn);
    };
    bool swap_now = fade;
    if (fade && new_k == Stream::Dfn) {
        // This block's number in the loader's record of the input.
        const std::uint64_t now = s.loader->input().written();
        if (s.warm_target != target || s.warm_mode != mode) {
            s.warm_target = target;
            s.warm_mode = mode;
            const NsLoaded* box = s.incoming && target == &s.incoming->engine ? s.incoming.get() : nullptr;
            if (box && box->warmed && box->fed <= now && now - box->fed <= kNsCatchUpBlocks) {
                // The loader ran it up to a moment ago: only the last few blocks are missing.
                s.warm_out = box->last_out;
                s.warm_fed = box->fed;
                s.warm_blocks = kNsModelWarmBlocks;
            } else if (target == &s.engine && now - s.loader->input().run_start() >= kNsModelWarmBlocks) {
                // A model kept loaded through LIGHT: its state is old, so it first runs over the
                // last second or so of input.
                s.warm_fed = now - std::min(now - s.loader->input().run_start(), kNsKeptCatchUpBlocks);
                s.warm_blocks = kNsModelWarmBlocks;
            } else {
                s.warm_blocks = 0;
                s.warm_fed = now;
                preroll(s.warm_out);
            }
        }
        for (std::uint32_t k = 0; k < kNsCatchUpHops && s.warm_fed < now; ++k, ++s.warm_fed) {
            (void)s.loader->input().read(s.warm_fed, s.catch_up_in);  // this thread wrote it: whole
            (void)run_stream(s, *target, new_k, mode, s.catch_up_in, s.warm_out, h, kn);
        }
        if (s.warm_fed < now) {
            swap_now = false;
        } else if (s.warm_blocks < kNsModelWarmBlocks) {
            (void)run_stream(s, *target, new_k, mode, x, s.warm_out, h, kn);
            ++s.warm_fed;
            ++s.warm_blocks;
            swap_now = false;
        }
    } else if (!fade) {
        s.warm_target = nullptr;
    }

    if (swap_now) {
        std::array<float, kNsBlock>& prev_new = s.cur_out;  // free again
        if (new_k == Stream::Rnn)
            prev_new = s.new_out;
        else if (new_k == Stream::Dfn)
            prev_new = s.warm_out;
        else
            preroll(prev_new);
        s.warm_target = nullptr;
        so = run_stream(s, *target, new_k, mode, x, s.new_out, h, kn);
        const std::uint32_t lag = best_lag(y, prev_new, s.new_out);
        for (std::size_t n = 0; n < kNsBlock; ++n) {
            const float w = 0.5f - 0.5f * std::cos(3.14159265f * (float(n) + 0.5f) / float(kNsBlock));
            y[n] = (1.0f - w) * y[n] + w * held(prev_new, s.new_out, n, lag);
        }
        s.prev_out = s.new_out;
        s.align = lag;
        take_over(s, mode, target);
    } else if (target && !fade) {
        take_over(s, mode, target);
    } else if (!target && s.running == NsMode::Off && s.align != 0 && peak < kSlipPeak) {
        // OFF held back to line up with the mode before it: in a near-silent block the hold
        // slips to nothing, so the input plays as it comes again.
        float held_peak = 0.0f;
        for (float v : y) held_peak = std::max(held_peak, std::fabs(v));
        if (held_peak < kSlipPeak) {
            for (std::size_t n = 0; n < kNsBlock; ++n) {
                const float w = 0.5f - 0.5f * std::cos(3.14159265f * (float(n) + 0.5f) / float(kNsBlock));
                y[n] = (1.0f - w) * y[n] + w * x[n];
            }
            s.align = 0;
        }
    }

    if (s.loader) {
        s.loader->input().push(x, s.history_blocks == 0);
        std::copy(s.history.begin() + kNsBlock, s.history.end(), s.history.begin());
        std::copy(x.begin(), x.end(), s.history.end() - kNsBlock);
        if (s.history_blocks < kNsHistoryBlocks) ++s.history_blocks;
    }

    if (!shield) {
        s.shield_level = 1.0f;
        return {mode == NsMode::Off ? 1.0f : so.o, 1.0f};
    }
    const float m = so.blend ? clamp01(0.28f * so.o + 0.72f * h) : h;
    return {m, ns_shield(s, g, h, m, peak, energy, y).level};
}

std::uint32_t ns_table_delay(NsMode mode) {
    switch (mode) {
        case NsMode::Off: return 0;
        case NsMode::Best: return 1440;
        default: return 480;
    }
}

std::uint32_t ns_delay_for_mode(const NsState& s, NsMode mode) {
    const dfn3::Runtime* rt = nullptr;
    if (mode == NsMode::Fast || is_rtx(mode)) {
        if (auto* f = std::get_if<NsDfnFast>(&s.engine)) rt = f->dfn.runtime.get();
    } else if (mode == NsMode::Best) {
        if (auto* b = std::get_if<NsDfnBest>(&s.engine)) rt = b->dfn.runtime.get();
    }
    if (rt && rt->delay_samples() > 0) return std::uint32_t(rt->delay_samples());
    return ns_table_delay(mode);
}

std::uint32_t ns_running_delay(const NsState& s) { return ns_delay_for_mode(s, s.running) + s.align; }

void ns_note_input(NsState& s, std::span<const float> x) {
    if (!s.loader || x.empty()) return;
    const std::size_t n = std::min(x.size(), s.history.size());
    std::copy(s.history.begin() + std::ptrdiff_t(n), s.history.end(), s.history.begin());
    std::copy(x.end() - std::ptrdiff_t(n), x.end(), s.history.end() - std::ptrdiff_t(n));
    if (n == kNsBlock && s.history_blocks < kNsHistoryBlocks) ++s.history_blocks;
    // The loader's ring takes whole blocks: OFF hands over blocks of any size, so they are
    // gathered here first.
    for (float v : x) {
        s.note_block[s.note_fill++] = v;
        if (s.note_fill == kNsBlock) {
            s.loader->input().push(s.note_block, false);
            s.note_fill = 0;
        }
    }
}

void ns_after_gap(NsState& s) {
    s.align = 0;
    s.note_fill = 0;
    s.prev_out.fill(0.0f);
    s.rnn_ran = false;
    s.warm_target = nullptr;
    DfnEngine* d = dfn_of(s.engine);
    if (!d || !d->runtime) return;
    // The look-ahead, and the deep filter's taps behind it, still hold input from before the
    // gap: the recent input pushes it out, silence where there is not enough of it. The outputs
    // are thrown away.
    constexpr std::size_t kDeepFilterHops = 5;
    const std::size_t hops = std::size_t(std::max(0, d->runtime->delay_samples())) / kNsBlock + kDeepFilterHops;
    const std::size_t hist = s.loader ? s.history_blocks : 0;
    const float* hist0 = s.history.data() + (kNsHistoryBlocks - hist) * kNsBlock;
    s.warm_out.fill(0.0f);
    for (std::size_t b = 0; b < hops; ++b) {
        const std::size_t back = hops - b;
        const float* x = back <= hist ? hist0 + (hist - back) * kNsBlock : s.warm_out.data();
        (void)dfn_process(*d, std::span<const float, kNsBlock>(x, kNsBlock), s.new_out, d->atten_lim_db, d->pf_beta);
    }
}

bool ns_passes_through(const NsState& s) { return s.running == NsMode::Off && s.align == 0; }

}  // namespace ombrix
