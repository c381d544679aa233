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

DfnEngine* loaded_dfn(NsState& s) {
    if (auto* f = std::get_if<NsDfnFast>(&s.engine)) return &f->dfn;
    if (auto* b = std::get_if<NsDfnBest>(&s.engine)) return &b->dfn;
    return nullptr;
}

NvEffect* loaded_nv(NsState& s) {
    if (auto* e = std::get_if<NsNvDenoiser>(&s.engine)) return &e->fx;
    if (auto* e = std::get_if<NsNvDereverbDenoiser>(&s.engine)) return &e->fx;
    if (auto* e = std::get_if<NsNvDereverb>(&s.engine)) return &e->fx;
    return nullptr;
}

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
    return s;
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

    auto start_fast = [&]() -> bool {
        auto e = dfn_start(s.backend.fast_archive(), strength_db, post_filter, s.backend);
        if (!e) return false;
        s.engine = NsDfnFast{std::move(*e)};
        return true;
    };

    switch (mode) {
        case NsMode::Fast:
            if (!start_fast()) s.failed_mode = mode;
            break;
        case NsMode::Best: {
            auto e = dfn_start(s.backend.best_archive(), strength_db, post_filter, s.backend);
            if (e)
                s.engine = NsDfnBest{std::move(*e)};
            else
                s.failed_mode = mode;
            break;
        }
        default: {
            const NvChoice c = nv_choice(mode);
            auto fx = nvafx_load_in(s.backend.nvafx_folders, c.effect, c.model, rtx_intensity);
            if (fx) {
                if (mode == NsMode::Rtx)
                    s.engine = NsNvDenoiser{std::move(*fx)};
                else if (mode == NsMode::RtxEcho)
                    s.engine = NsNvDereverbDenoiser{std::move(*fx)};
                else
                    s.engine = NsNvDereverb{std::move(*fx)};
            } else {
                // The effect is not tried again until the mode changes, whether or not the
                // fall-back model starts.
                s.failed_mode = mode;
                (void)start_fast();
            }
            break;
        }
    }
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


NsResult ns_process(NsState& s, NsMode mode, std::span<const float, kNsBlock> x, std::span<float, kNsBlock> y,
                    float strength_db, float post_filter, float kb_guard, float rtx_intensity) {
    ns_select_engine(s, mode, strength_db, post_filter, rtx_intensity);

    float peak = 0.0f, energy = 0.0f;
    for (float v : x) {
        peak = std::max(peak, std::fabs(v));
        energy += v * v;
    }
    const float g = clamp01(kb_guard);
    const bool shield = g > 0.01f;

    float h = 0.0f;
    if (mode == NsMode::Light || shield) {
        for (std::size_t i = 0; i < kNsBlock; ++i) s.rnn_in[i] = 32768.0f * x[i];
        if (!s.rnnoise) s.rnnoise = rnnoise::Denoiser::create();
        h = clamp01(s.rnnoise->process_frame(s.rnn_in, s.rnn_out));
    }

    auto pass = [&] { std::copy(x.begin(), x.end(), y.begin()); };
    auto run_dfn = [&](DfnEngine& e) -> float {
        if (auto snr = dfn_process(e, x, y, strength_db, post_filter)) return clamp01((*snr + 8.0f) * 0.0625f);
        return h;
    };

    float o = h;
    bool blend_voice = false;  // mix the model's voice estimate with RNNoise's
    if (mode == NsMode::Light) {
        for (std::size_t i = 0; i < kNsBlock; ++i) y[i] = s.rnn_out[i] / 32768.0f;
    } else if (mode == NsMode::Fast || mode == NsMode::Best) {
        blend_voice = true;
        if (DfnEngine* e = loaded_dfn(s))
            o = run_dfn(*e);
        else
            pass();
    } else if (NvEffect* fx = loaded_nv(s)) {
        const float t = clamp01(rtx_intensity);
        if (std::fabs(t - fx->last_intensity) > 0.0001f) {
            fx->last_intensity = t;
            fx->set_intensity(t);
        }
        if (fx->run(x.data(), y.data(), unsigned(kNsBlock))) {
            o = shield ? h : 1.0f;
        } else {
            pass();
        }
    } else if (DfnEngine* e = loaded_dfn(s)) {
        blend_voice = true;
        o = run_dfn(*e);
    } else {
        pass();
    }

    if (!shield) {
        s.shield_level = 1.0f;
        return {o, 1.0f};
    }
    const float m = blend_voice ? clamp01(0.28f * o + 0.72f * h) : h;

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

}  // namespace ombrix
