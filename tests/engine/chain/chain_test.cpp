// The chain as the processing thread and the direct monitor drive it: node order rules, mute,
// the limiter ceiling over block boundaries, recovery from bad samples and parameters, and no
// allocation per block.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "common/alloc_counter.hpp"
#include "engine/chain/chain.hpp"
#include "engine/chain/spectrum.hpp"

namespace ombrix {
namespace {

// Every sample count in these tests follows from this rate: a 480-sample block lasts 10 ms, and
// 240 samples are 5 ms, one time constant of the mute ramp. Changing the rate means reworking
// those counts.
constexpr float kFs = 48000.0f;
constexpr int kBlock = 480;
using K = BlueprintKind;

// Fills the order from slot 0 and sets the length to match. Slots past the new length keep their
// old values, which run_order never reads because it stops at chain_len.
void set_order(EngineParams& p, std::initializer_list<K> kinds) {
    std::uint32_t i = 0;
    for (K k : kinds) p.chain_order[i++] = static_cast<std::uint32_t>(k);
    p.chain_len = i;
}

// Every node on, the voice changer with every effect, the order as a typical patch has it.
void all_on(EngineParams& p) {
    // Only the fields named here are written, so the gate, compressor and ceiling settings stay as
    // the caller left them. Start from a fresh EngineParams to get the same patch each time.
    set_order(p, {K::Hpf, K::Denoise, K::Gate, K::Eq, K::DeEss, K::Comp, K::VoiceFx, K::Limiter});
    p.highcut_on = true;
    p.highcut_hz = 14000.0f;
    p.eq_gain[1] = 3.0f;
    p.eq_gain[3] = -4.0f;
    p.deesser_on = true;
    p.deesser_threshold_db = -40.0f;
    p.fx_on = true;
    p.fx_pitch_st = 3.0f;
    p.fx_formant = 0.3f;
    p.fx_rasp = 0.3f;
    p.fx_robot_hz = 50.0f;
    p.fx_radio = 0.2f;
    p.fx_reverb = 0.3f;
    p.fx_mix = 0.8f;
}

// With main_path true the chain may mute and gate; with false it is the direct monitor's chain,
// which does neither.
std::unique_ptr<DspChain> make_chain(bool main_path = true) {
    return std::make_unique<DspChain>(dsp_chain_new(kFs, main_path));
}

// A voice-like test signal: a 220 Hz tone with harmonics, an 8 kHz hiss and some noise.
std::vector<float> test_signal(int n, unsigned seed = 1) {
    // The generator is seeded per call, so the same length and seed give identical samples. Tests
    // that compare two runs rely on this.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        float t = float(i) / kFs;
        x[i] = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 220 * t) +
               0.1f * std::sin(2 * std::numbers::pi_v<float> * 660 * t) +
               0.05f * std::sin(2 * std::numbers::pi_v<float> * 8000 * t) + noise(rng);
    }
    return x;
}

// Feeds one sample through the nodes in patch order, each node taking the previous one's output.
// State stays in the chain, so samples must arrive in time order.
float run_order(DspChain& c, const EngineParams& p, float x) {
    // The cap keeps the loop inside the order array even when chain_len is larger than kMaxChain.
    const std::uint32_t len = std::min<std::uint32_t>(p.chain_len, kMaxChain);
    for (std::uint32_t i = 0; i < len; ++i) {
        std::uint32_t k = p.chain_order[i];
        // The range is checked before the cast, so an entry such as 0 or 10 is skipped and the
        // sample goes on unchanged.
        if (k >= 1 && k <= 9) x = process_node(c, static_cast<K>(k), x);
    }
    return x;
}

// Checks a chain that has seen no dsp_chain_update yet. The ceiling 0.8912509 is −1 dB, from
// 10^(−1/20).
TEST(ChainNodes, StartingValuesPerPath) {
    auto main = make_chain(true);
    auto mon = make_chain(false);
    EXPECT_TRUE(main->mute_allowed && main->gate_allowed);
    EXPECT_FALSE(mon->mute_allowed || mon->gate_allowed);
    EXPECT_TRUE(main->no_hpf_node);
    EXPECT_FLOAT_EQ(main->out_gain.coef, one_pole_coef(8.0f, kFs));
    EXPECT_FLOAT_EQ(main->mute.coef, one_pole_coef(5.0f, kFs));
    EXPECT_EQ(main->lowcut.last_hz, -1.0f);
    EXPECT_FLOAT_EQ(main->limiter.ceiling, 0.8912509f);
    EXPECT_FALSE(main->deesser.on);
}

TEST(ChainNodes, LowCutRunsOnceWhereverItSits) {
    // Flat EQ, high-cut off: the only filtering is the low-cut, which must run exactly once.
    struct Case {
        const char* name;
        std::initializer_list<K> order;
        bool filtered;
    };
    // The low-cut belongs to the Hpf node when the order has one, wherever it sits, and otherwise
    // to the Eq node. With neither node it does not run at all.
    const Case cases[] = {
        {"Hpf before Eq", {K::Hpf, K::Eq}, true},
        {"Eq only", {K::Eq}, true},
        {"Eq before Hpf", {K::Eq, K::Hpf}, true},
        {"Hpf only", {K::Hpf}, true},
        {"neither", {K::Gate, K::Comp}, false},
    };
    const auto x = test_signal(4800);
    for (const auto& c : cases) {
        EngineParams p;
        // Gate and compressor are switched off so that the order without Hpf and Eq must return
        // each sample as it came.
        p.gate_on = false;
        p.comp_on = false;
        // 300 Hz lies above the signal's 220 Hz tone, so a low-cut that is skipped or run twice
        // changes the output clearly.
        p.lowcut_hz = 300.0f;
        set_order(p, c.order);
        auto chain = make_chain();
        dsp_chain_update(*chain, p);
        // The reference filter gets the same settings and sees each sample once, keeping its state
        // in step with the chain's. A second pass in the Hpf and Eq orders would break the match
        // at once.
        CutFilter ref = cut_filter_new(kFs);
        update_lowcut(ref, p);
        for (float s : x) {
            float want = c.filtered ? cut_filter_process(ref, s) : s;
            ASSERT_FLOAT_EQ(run_order(*chain, p, s), want) << c.name;
        }
    }
}

TEST(ChainNodes, EqNodeCarriesTheHighCutAndPassThroughKinds) {
    EngineParams p;
    // Without an Hpf node the Eq node would run the low-cut as well, so it is turned off to leave
    // the high-cut alone.
    p.lowcut_on = false;
    p.highcut_on = true;
    p.highcut_hz = 3000.0f;
    set_order(p, {K::Eq});
    auto chain = make_chain();
    dsp_chain_update(*chain, p);
    CutFilter ref = cut_filter_new(kFs);
    update_highcut(ref, p);
    for (float s : test_signal(2000)) {
        ASSERT_FLOAT_EQ(process_node(*chain, K::Eq, s), cut_filter_process(ref, s));
        // These calls use the same chain between two Eq samples. They must return the sample
        // exactly and also leave the Eq node's filters alone, or the next comparison with the
        // reference fails.
        for (K k : {K::Denoise, K::AiVoice, K::Input, K::Output, K::Studio})
            ASSERT_EQ(process_node(*chain, k, s), s);
    }
}

TEST(ChainNodes, MuteFadesTheMainPathOnlyAndOutputGainActsInTheLimiter) {
    EngineParams p;
    // A 0 dB ceiling never touches the 0.5 input, so only the mute and output gain ramps can
    // change the level.
    p.limiter_ceiling_db = 0.0f;
    auto main = make_chain(true);
    auto mon = make_chain(false);
    dsp_chain_update(*main, p);
    dsp_chain_update(*mon, p);
    EXPECT_FLOAT_EQ(process_node(*main, K::Limiter, 0.5f), 0.5f);

    p.muted = true;
    dsp_chain_update(*main, p);
    dsp_chain_update(*mon, p);
    float y = 0;
    // 240 samples are one mute time constant, which leaves 1/e of the gain: 0.5 · 0.368 = 0.184.
    for (int n = 0; n < 240; ++n) y = process_node(*main, K::Limiter, 0.5f);  // 5 ms
    EXPECT_NEAR(y, 0.5f * std::exp(-1.0f), 1e-3f);
    // Twenty more time constants leave about e^−21 of the gain, far below the 1e-6 limit.
    for (int n = 0; n < 4800; ++n) y = process_node(*main, K::Limiter, 0.5f);
    EXPECT_LT(std::fabs(y), 1e-6f);
    // The monitor got the same muted parameters, yet its output is the input times the make-up
    // gain alone.
    for (int n = 0; n < 4800; ++n) ASSERT_FLOAT_EQ(monitor_chain_process(*mon, 0.01f), 0.01f * mon->comp.makeup.current);

    p.muted = false;
    p.output_gain_db = -6.0f;
    dsp_chain_update(*main, p);
    // 200 ms is 40 time constants of the mute ramp and 25 of the 8 ms output gain ramp, so both
    // have settled.
    for (int n = 0; n < 9600; ++n) y = process_node(*main, K::Limiter, 0.5f);
    EXPECT_NEAR(y, 0.5f * db_to_gain(-6.0f), 1e-4f) << "back to unity mute, with the output gain";
}

TEST(ChainNodes, DirectMonitorNeverGates) {
    EngineParams p;
    p.gate_threshold_db = -10.0f;
    p.comp_on = false;
    p.eq_on = false;
    auto mon = make_chain(false);
    auto main = make_chain(true);
    dsp_chain_update(*mon, p);
    dsp_chain_update(*main, p);
    // A gate that runs overwrites this readout, even when switched off, so a surviving 0.5 shows
    // the monitor skips the node altogether.
    mon->gate.gain_readout = 0.5f;  // must stay untouched
    float y_mon = 0, y_main = 0;
    // The input is −60 dB, far below the −10 dB threshold. Five seconds let the main path's hold
    // run out and its gain fall all the way to the range.
    for (int n = 0; n < 5 * 48000; ++n) {
        y_mon = monitor_chain_process(*mon, 0.001f);
        y_main = monitor_chain_process(*main, 0.001f);
    }
    EXPECT_FLOAT_EQ(y_mon, 0.001f);
    EXPECT_EQ(mon->gate.gain_readout, 0.5f);
    EXPECT_NEAR(y_main, 0.001f * 0.001f, 1e-7f) << "the main path's gate closes to its −60 dB range";
}

TEST(ChainNodes, LimiterHoldsTheCeilingAcrossBlockBoundaries) {
    EngineParams p;
    all_on(p);
    // +12 dB, about a factor of 4, drives the signal well past the −3 dB ceiling of 0.708. The
    // compressor is off so that it does not lower the peaks first.
    p.output_gain_db = 12.0f;
    p.comp_on = false;
    p.limiter_ceiling_db = -3.0f;
    const float ceiling = db_to_gain(-3.0f);
    // The sizes put updates and heals at different places in the signal. 137 does not divide
    // 48000, so that run ends with a short block of 50 samples.
    for (int block : {480, 137, 64}) {
        auto chain = make_chain();
        auto x = test_signal(48000, 3);
        // Sharp peaks at and around block edges, with quiet stretches so the gain recovers.
        for (int i = 0; i < int(x.size()); ++i) {
            if (i % 4800 < 2400) x[i] *= 0.05f;
            // The last sample of one block and the first of the next have opposite parity, so the
            // signal swings from one extreme to the other right across the boundary.
            if (i % block == 0 || i % block == block - 1) x[i] = (i & 1) ? 0.95f : -0.95f;
        }
        float deepest = 0.0f;
        for (int start = 0; start < int(x.size()); start += block) {
            dsp_chain_update(*chain, p);
            for (int i = start; i < std::min<int>(start + block, int(x.size())); ++i) {
                float y = run_order(*chain, p, x[i]);
                // The comparison has no tolerance: one sample over the ceiling fails, including
                // the first of each peak.
                ASSERT_LE(std::fabs(y), ceiling) << "block " << block << " sample " << i;
                deepest = std::min(deepest, chain->limiter.gr_db);
            }
            dsp_chain_heal(*chain);
        }
        EXPECT_LT(deepest, -6.0f) << "the peaks were limited";
    }
}

// Runs blocks of the test signal; `spoil` may change the input or the parameters of a block.
template <class Spoil>
std::vector<float> run_blocks(EngineParams& p, int blocks, Spoil spoil, bool* states_finite = nullptr) {
    // Each run gets a new chain and the same signal for its length, so two runs differ only
    // through the parameters and `spoil`.
    auto chain = make_chain();
    const auto x = test_signal(blocks * kBlock, 5);
    std::vector<float> out(x.size());
    for (int b = 0; b < blocks; ++b) {
        std::vector<float> in(x.begin() + b * kBlock, x.begin() + (b + 1) * kBlock);
        // The change comes before dsp_chain_update, so it takes effect in this very block. `in` is
        // a copy, but `p` is the caller's object: a changed parameter stays until `spoil` puts it
        // back.
        spoil(b, p, in);
        dsp_chain_update(*chain, p);
        for (int i = 0; i < kBlock; ++i) out[b * kBlock + i] = run_order(*chain, p, in[i]);
        dsp_chain_heal(*chain);
        // The states are read after the heal, so they may go bad within a block but not outlast
        // it. The flag is only ever cleared here, so the caller must set it to true first.
        if (states_finite && b >= 5) {
            auto& c = *chain;
            *states_finite &= all_finite(c.gate.env, c.gate.gain, c.comp.env_db, c.comp.makeup.current,
                                         c.deesser.env, c.deesser.reduction_db, c.limiter.gain,
                                         c.out_gain.current, c.mute.current);
        }
    }
    return out;
}

// The 1e-30 term makes a silent block read −300 dB instead of minus infinity, which keeps sums
// over blocks finite.
double block_rms_db(const std::vector<float>& y, int block) {
    double sq = 0;
    for (int i = block * kBlock; i < (block + 1) * kBlock; ++i) sq += double(y[i]) * y[i];
    return 10.0 * std::log10(sq / kBlock + 1e-30);
}

TEST(ChainRecovery, BadSampleOrParameterHealsWithinOneBlock) {
    struct Case {
        const char* name;
        float sample;                             // put into block 5 at index 100, unless 0
        Relaxed<float> EngineParams::*field;      // set to `value` for block 5 only
        float value;
    };
    const float nan = NAN, inf = INFINITY;
    // The 1e6 dB output gain is itself a finite number, but as a linear gain it is far beyond what
    // a float holds. Checking the parameter for finiteness alone would let it through.
    const Case cases[] = {
        {"NaN sample", nan, nullptr, 0},
        {"+inf sample", inf, nullptr, 0},
        {"-inf sample", -inf, nullptr, 0},
        {"NaN compressor attack", 0, &EngineParams::comp_attack_ms, nan},
        {"NaN compressor threshold", 0, &EngineParams::comp_threshold_db, nan},
        {"inf make-up", 0, &EngineParams::comp_makeup_db, inf},
        {"huge output gain", 0, &EngineParams::output_gain_db, 1e6f},
        {"inf output gain", 0, &EngineParams::output_gain_db, inf},
        {"NaN gate threshold", 0, &EngineParams::gate_threshold_db, nan},
        {"NaN gate release", 0, &EngineParams::gate_release_ms, nan},
        {"NaN de-esser amount", 0, &EngineParams::deesser_amount_db, nan},
        {"NaN ceiling", 0, &EngineParams::limiter_ceiling_db, nan},
        {"NaN low-cut", 0, &EngineParams::lowcut_hz, nan},
        {"NaN EQ gain", 0, nullptr, 0},  // eq_gain[1], below
        {"NaN pitch", 0, &EngineParams::fx_pitch_st, nan},
    };
    constexpr int kBlocks = 60;
    EngineParams clean_p;
    all_on(clean_p);
    const auto clean = run_blocks(clean_p, kBlocks, [](int, EngineParams&, std::vector<float>&) {});
    // all_on leaves the ceiling parameter alone, so the outputs are held against −1 dB.
    const float ceiling = db_to_gain(-1.0f);

    for (const auto& c : cases) {
        EngineParams p;
        all_on(p);
        bool finite_states = true;
        const auto y = run_blocks(
            p, kBlocks,
            [&](int b, EngineParams& pp, std::vector<float>& in) {
                // eq_gain is an array, so `field` cannot point at one of its elements and the case
                // is found by name. Renaming the table row without this string would turn it into
                // an undisturbed run.
                bool eq_case = std::string_view(c.name) == "NaN EQ gain";
                if (b == 5) {
                    // NaN != 0 is true, so the NaN case is injected as well. At index 100 it lands
                    // mid-block, and the 379 samples after it run before the next heal.
                    if (c.sample != 0) in[100] = c.sample;
                    if (c.field) (pp.*c.field).store(c.value);
                    if (eq_case) pp.eq_gain[1] = nan;
                } else if (b == 6) {
                    // The old value is taken from a fresh all_on patch, which covers both the
                    // fields all_on sets and those it leaves at their defaults.
                    EngineParams fresh;
                    all_on(fresh);
                    if (c.field) (pp.*c.field).store((fresh.*c.field).load());
                    if (eq_case) pp.eq_gain[1] = fresh.eq_gain[1].load();
                }
            },
            &finite_states);
        EXPECT_TRUE(finite_states) << c.name;
        // The spoiled block is checked too: even before the heal, no output may be non-finite or
        // over the ceiling.
        for (int i = 0; i < int(y.size()); ++i)
            ASSERT_TRUE(std::isfinite(y[i]) && std::fabs(y[i]) <= ceiling) << c.name << " at " << i;
        // From the second block after, the envelopes work again: nothing stuck shut or open.
        for (int b = 7; b < kBlocks; ++b)
            ASSERT_GT(block_rms_db(y, b), -30.0) << c.name << " block " << b;
        // And the output is back to what an undisturbed chain gives (averaged: the voice
        // changer's phases may have moved apart).
        double got = 0, want = 0;
        for (int b = kBlocks - 20; b < kBlocks; ++b) got += block_rms_db(y, b), want += block_rms_db(clean, b);
        EXPECT_NEAR(got / 20, want / 20, 0.5) << c.name;
    }
}

TEST(ChainRecovery, NonFiniteParameterActsAsItsInitialValue) {
    Relaxed<float> EngineParams::*fields[] = {
        &EngineParams::gate_threshold_db,  &EngineParams::gate_range_db,   &EngineParams::gate_hold_ms,
        &EngineParams::gate_release_ms,    &EngineParams::deesser_threshold_db, &EngineParams::deesser_amount_db,
        &EngineParams::comp_threshold_db,  &EngineParams::comp_ratio,      &EngineParams::comp_attack_ms,
        &EngineParams::comp_release_ms,    &EngineParams::comp_makeup_db,  &EngineParams::limiter_ceiling_db,
        &EngineParams::output_gain_db,
    };
    // Each field is broken in turn with NaN and both infinities, and compared with a run that
    // holds the field's default.
    for (auto field : fields) {
        for (float bad : {NAN, INFINITY, -INFINITY}) {
            EngineParams good, broken;
            // all_on moves some fields off their defaults, such as the de-esser threshold to −40
            // dB. The good patch therefore has the tested field put back to its default before the
            // runs.
            all_on(good);
            all_on(broken);
            (good.*field).store((EngineParams{}.*field).load());
            (broken.*field).store(bad);
            auto a = run_blocks(good, 10, [](int, EngineParams&, std::vector<float>&) {});
            auto b = run_blocks(broken, 10, [](int, EngineParams&, std::vector<float>&) {});
            // The outputs must match exactly, sample for sample. NaN never equals itself, so a NaN
            // in both runs would fail too.
            ASSERT_EQ(a, b) << "field value " << bad;
        }
    }
}

TEST(ChainRecovery, HealReportsWhatItReset) {
    auto chain = make_chain();
    EngineParams p;
    dsp_chain_update(*chain, p);
    // A healthy chain reports false, so true means that a state was really reset.
    EXPECT_FALSE(dsp_chain_heal(*chain));
    process_node(*chain, K::Gate, INFINITY);
    EXPECT_FALSE(std::isfinite(chain->gate.env));
    EXPECT_TRUE(dsp_chain_heal(*chain));
    // The gate comes back with an empty envelope and fully open, so sound passes straight after a
    // reset.
    EXPECT_EQ(chain->gate.env, 0.0f);
    EXPECT_EQ(chain->gate.gain, 1.0f);
}

TEST(ChainAlloc, OneBlockThroughEveryNodeAllocatesNothing) {
    EngineParams p;
    all_on(p);
    auto chain = make_chain();
    auto mon = make_chain(false);
    auto in_sa = spectrum_new(kFs);
    auto out_sa = spectrum_new(kFs);
    // The analysers are checked here because the loop dereferences them.
    ASSERT_TRUE(in_sa && out_sa);
    EngineStatus status;
    const auto x = test_signal(kBlock * 4);
    float sink = 0;
    // Chains, analysers and the signal are built before this scope opens; anything that allocates
    // below it counts against the block loop.
    alloc_counter::Scope scope;
    for (int b = 0; b < 4; ++b) {
        dsp_chain_update(*chain, p);
        dsp_chain_update(*mon, p);
        for (int i = 0; i < kBlock; ++i) {
            float s = x[b * kBlock + i];
            if (spectrum_push(*in_sa, s)) spectrum_publish(*in_sa, status.in_spectrum);
            float y = run_order(*chain, p, s);
            if (spectrum_push(*out_sa, y)) spectrum_publish(*out_sa, status.out_spectrum);
            // Adding up both outputs lets one check at the end catch a NaN or infinity from either
            // chain.
            sink += y + monitor_chain_process(*mon, s);
        }
        dsp_chain_heal(*chain);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
    EXPECT_GT(status.out_spectrum[10].load(), 0.0f) << "both analysers ran";
}

}  // namespace
}  // namespace ombrix
