// The 8-bit compact weights: the layout the kernels walk, and how close the program's path stays
// to the exact one on speech in noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/alloc_counter.hpp"
#include "engine/ns/dfn3/kernels.hpp"
#include "engine/ns/dfn3/streamer.hpp"
#include "refdata.hpp"
#include "tiny_model.hpp"

namespace ombrix::dfn3 {
namespace {

using test::max_abs_diff;
using test::read_f32;

constexpr int kHop = 480;
constexpr std::size_t kDelay = 1440;

std::vector<float> run(const std::shared_ptr<const Model>& m, const std::vector<float>& x, RuntimeParams p,
                       bool open_thresholds) {
    Streamer s(m, p);
    EXPECT_TRUE(s.init().has_value());
    if (open_thresholds) s.set_thresholds(-1000.0f, 1000.0f, 1000.0f);
    std::vector<float> out(x.size());
    for (std::size_t t = 0; t + kHop <= x.size(); t += kHop)
        EXPECT_TRUE(s.process_hop({x.data() + t, kHop}, {out.data() + t, kHop}).has_value());
    return out;
}

// Every matrix layer has its part, on a cache line, in the order a hop reads them; the 8-bit
// weights times their scales give back the f32 weights to half a step.
TEST(Dfn3Compact, WeightsSitInHopOrderAndRoundTrip) {
    auto m = test::best_model();
    ASSERT_TRUE(m);
    std::vector<const Q8Ref*> order;
    for (const auto* l : {&m->enc.df_fc_emb, &m->enc.gru_in}) order.push_back(&l->q8);
    for (const auto& g : m->enc.gru) order.insert(order.end(), {&g.wq, &g.rq});
    for (const auto* l : {&m->enc.gru_out, &m->erb.gru_in}) order.push_back(&l->q8);
    for (const auto& g : m->erb.gru) order.insert(order.end(), {&g.wq, &g.rq});
    for (const auto* l : {&m->erb.gru_out, &m->df.gru_in}) order.push_back(&l->q8);
    for (const auto& g : m->df.gru) order.insert(order.end(), {&g.wq, &g.rq});
    if (m->df.has_skip) order.push_back(&m->df.skip.q8);
    order.push_back(&m->df.out.q8);
    std::size_t last = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(order[i]->present) << "layer " << i;
        EXPECT_EQ(order[i]->offset % 64, 0u) << "layer " << i;
        if (i > 0) {
            EXPECT_GT(order[i]->offset, last) << "layer " << i;
        }
        last = order[i]->offset;
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->compact.bytes.data()) % 64, 0u);
    // Under a third of the f32 bytes of the same layers.
    std::size_t f32_bytes = 0;
    for (const auto* gs : {&m->enc.gru, &m->erb.gru, &m->df.gru})
        for (const auto& g : *gs) f32_bytes += 4 * (g.wb_blocks.size() + g.rb_blocks.size());
    EXPECT_LT(m->compact.bytes.size() * 3, f32_bytes);

    // A GRU matrix in 8 bits, one in 4 bits (the ERB decoder's), one in 4 bits with a scale per
    // 64 inputs (the deep-filter decoder's) and a grouped linear, weight by weight, each back to
    // within half a step of its scale, or clipped to the top level where a fitted scale cut it.
    auto gru_worst = [](const GruLayer& g, const Q8Ref& r, const std::uint8_t* q) {
        const int nb = 3 * g.hidden / 64;
        const std::size_t row = r.bits == 4 ? 64 : 128;  // bytes per input pair
        const int top = r.bits == 4 ? 7 : 127;
        const int group = r.group > 0 ? r.group : g.hidden;
        const std::size_t group_bytes = group / 2 * row + 256;
        float worst = 0;
        for (int b = 0; b < nb; ++b) {
            const std::uint8_t* wb = q + std::size_t(b) * (g.hidden / group) * group_bytes;
            for (int i = 0; i < g.hidden; ++i) {
                const std::uint8_t* wq = wb + std::size_t(i / group) * group_bytes;
                float scale[64];
                std::memcpy(scale, wq + group / 2 * row, sizeof scale);
                for (int j = 0; j < 64; ++j) {
                    // Input pairs side by side: weight (i, j) is element e = 2 j + i % 2 of pair row i / 2;
                    // in 4 bits element e sits in byte e % 64, the high half for e >= 64.
                    const int e = 2 * j + i % 2;
                    const std::uint8_t* pr = wq + std::size_t(i % group / 2) * row;
                    const int v = r.bits == 8 ? int(std::int8_t(pr[e]))
                                              : ((((e < 64 ? pr[e] : pr[e - 64] >> 4) & 0x0F) ^ 8) - 8);
                    const float w = g.rb_blocks[(std::size_t(b) * g.hidden + i) * 64 + j];
                    if (std::abs(v) == top && std::abs(w) > top * scale[j]) {
                        EXPECT_EQ(v > 0, w > 0);
                        continue;
                    }
                    worst = std::max(worst, std::abs(float(v) * scale[j] - w) / (scale[j] * 0.5f + 1e-30f));
                }
            }
        }
        return worst;
    };
    const struct {
        const GruLayer& g;
        int bits, group;
    } matrices[] = {{m->enc.gru[0], 8, 0}, {m->erb.gru[0], 4, 0}, {m->df.gru[1], 4, 64}};
    for (const auto& c : matrices) {
        ASSERT_EQ(c.g.rq.bits, c.bits);
        ASSERT_EQ(c.g.rq.group, c.group);
        EXPECT_LE(gru_worst(c.g, c.g.rq, m->compact.at(c.g.rq)), 1.001f) << c.bits << " bits, group " << c.group;
    }
    float worst = 0;
    const GroupedLinear& l = m->df.out;  // 60 outputs, padded to 64
    const int op = (l.out + 7) / 8 * 8;
    const auto* lq = reinterpret_cast<const std::int8_t*>(m->compact.at(l.q8));
    for (int grp = 0; grp < l.groups; ++grp) {
        const std::int8_t* wq = lq + std::size_t(grp) * (l.in * op + 4 * op);
        std::vector<float> scale(op);
        std::memcpy(scale.data(), wq + l.in * op, 4 * op);
        for (int i = 0; i < l.in; ++i)
            for (int h = 0; h < l.out; ++h) {
                const float w = l.w[(std::size_t(grp) * l.in + i) * l.out + h];
                worst = std::max(worst, std::abs(float(wq[i * op + h]) * scale[h] - w) / (scale[h] * 0.5f + 1e-30f));
            }
    }
    EXPECT_LE(worst, 1.001f);
}

// A matrix in 4 bits with a scale per 64 inputs, its last group short and its last block of
// outputs part-filled, whose inputs span two orders of magnitude from group to group: the
// product stays close to the f32 one (one scale per output for all inputs would lose the small
// group's weights to zero).
TEST(Dfn3Compact, GroupedFourBitProductFollowsTheFloatOne) {
    constexpr int kIn = 72, kHidden = 72, kOut = 3 * kHidden;  // groups of 64 + 8 inputs; 4 blocks
    std::uint32_t seed = 3;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24) * 2.0f - 1.0f;
    };
    std::vector<float> w(std::size_t(kOut) * kIn), x(kIn);
    for (int o = 0; o < kOut; ++o)
        for (int i = 0; i < kIn; ++i) w[std::size_t(o) * kIn + i] = next() * (i < 64 ? 1.0f : 0.01f);
    for (int i = 0; i < kIn; ++i) x[i] = next() * (i < 64 ? 0.01f : 1.0f);
    Model m;
    GruLayer g;
    g.in = kIn;
    g.hidden = kHidden;
    g.wb_blocks = pack_blocked(w.data(), kOut, kIn);
    g.rb_blocks = g.wb_blocks;
    m.df.gru.push_back(g);
    build_compact_weights(m);
    const GruLayer& q = m.df.gru[0];
    ASSERT_EQ(q.rq.bits, 4);
    ASSERT_EQ(q.rq.group, 64);
    std::vector<float> want(kOut, 0.5f), got(kOut, 0.5f);
    kernels::gemv_blocked(q.rb_blocks.data(), x.data(), kIn, kOut, want.data());
    kernels::gemv_q4(m.compact.at(q.rq), x.data(), kIn, kOut, q.rq.group, got.data());
    double e_want = 0, e_diff = 0;
    for (int o = 0; o < kOut; ++o) {
        e_want += double(want[o] - 0.5f) * (want[o] - 0.5f);
        e_diff += double(got[o] - want[o]) * (got[o] - want[o]);
    }
    EXPECT_GT(10.0 * std::log10(e_want / e_diff), 20.0);
}

// The program's path scores within a tenth of a decibel of the exact one, on the reference
// speech in pink noise and on the same speech in white noise, with the reference pipeline's
// settings and with the program's.
TEST(Dfn3Compact, ScoresWithinATenthOfADecibelOfTheExactPath) {
    auto m = test::best_model();
    ASSERT_TRUE(m);
    const auto clean = read_f32("clean.f32");
    const auto noisy = read_f32("noisy.f32");
    const auto ref = read_f32("df3_enhanced.f32");
    ASSERT_FALSE(clean.empty());
    ASSERT_EQ(ref.size(), clean.size());
    const auto white = test::white_noise_mix(clean, 0.0);
    struct Case {
        const char* name;
        const std::vector<float>* x;
        float post_filter;
        bool open;
    } cases[] = {{"pink 5 dB, reference settings", &noisy, 0.0f, true},
                 {"pink 5 dB, program settings", &noisy, 0.02f, false},
                 {"white 0 dB, program settings", &white, 0.02f, false}};
    const std::size_t n = clean.size() - kDelay;
    for (const auto& c : cases) {
        RuntimeParams p;
        p.post_filter_beta = c.post_filter;
        const auto exact = run(m, *c.x, p, c.open);
        p.compact_weights = true;
        const auto compact = run(m, *c.x, p, c.open);
        const double si_exact = test::si_snr_db(exact.data() + kDelay, clean.data(), n);
        const double si_compact = test::si_snr_db(compact.data() + kDelay, clean.data(), n);
        const float diff = max_abs_diff(compact.data(), exact.data(), exact.size());
        std::printf("%s: SI-SNR exact %.3f dB, compact %.3f dB (%+.3f); max |diff| %.3g\n", c.name, si_exact,
                    si_compact, si_compact - si_exact, diff);
        EXPECT_NEAR(si_compact, si_exact, 0.1) << c.name;
        if (c.open) {
            // Against the reference pipeline's own output, too.
            const double to_ref_exact = test::si_snr_db(exact.data(), ref.data(), ref.size());
            const double to_ref_compact = test::si_snr_db(compact.data(), ref.data(), ref.size());
            std::printf("  against the reference output: exact %.2f dB, compact %.2f dB; max |diff| %.3g\n",
                        to_ref_exact, to_ref_compact, max_abs_diff(compact.data(), ref.data(), ref.size()));
            EXPECT_GT(to_ref_compact, 25.0);
            const double si_ref = test::si_snr_db(ref.data() + kDelay, clean.data(), n);
            EXPECT_NEAR(si_compact, si_ref, 0.1 + std::abs(si_exact - si_ref));
        }
    }
}

// A model whose layers are not whole blocks (24 GRU outputs, 8-bit rows padded) runs the
// compact path close to the exact one, finite and without allocating.
TEST(Dfn3Compact, SmallModelWithPaddedBlocksFollowsTheExactPath) {
    test::TinySpec spec;
    spec.pass_through = false;
    spec.conv_kernel_t = 2;
    auto m = load_model_archive(test::tiny_archive(spec));
    ASSERT_TRUE(m.has_value()) << m.error().describe();
    const auto noisy = read_f32("noisy.f32");
    ASSERT_FALSE(noisy.empty());
    RuntimeParams p;
    Streamer exact(*m, p);
    p.compact_weights = true;
    Streamer compact(*m, p);
    ASSERT_TRUE(exact.init().has_value());
    ASSERT_TRUE(compact.init().has_value());
    for (auto* s : {&exact, &compact}) s->set_thresholds(-1000.0f, 1000.0f, 1000.0f);
    EXPECT_TRUE(compact.network().compact());
    EXPECT_FALSE(exact.network().compact());
    std::vector<float> a(kHop), b(kHop);
    double ea = 0, ed = 0;
    alloc_counter::Scope scope;
    for (std::size_t t = 0; t + kHop <= noisy.size(); t += kHop) {
        ASSERT_TRUE(exact.process_hop({noisy.data() + t, kHop}, a).has_value());
        ASSERT_TRUE(compact.process_hop({noisy.data() + t, kHop}, b).has_value());
        for (int i = 0; i < kHop; ++i) {
            ASSERT_TRUE(std::isfinite(b[i]));
            ea += double(a[i]) * a[i];
            ed += double(a[i] - b[i]) * (a[i] - b[i]);
        }
    }
    EXPECT_EQ(scope.allocations(), 0u);
    ASSERT_GT(ea, 0.0);
    const double snr = 10.0 * std::log10(ea / (ed + 1e-30));
    std::printf("compact against exact on random weights: %.1f dB\n", snr);
    EXPECT_GT(snr, 25.0);
}

// The compact deep-filter decoder keeps its look-back over c0 as running sums; fed the same frames,
// its coefficients follow the exact decoder's on every frame, from the first one on.
TEST(Dfn3Compact, DeepFilterLookBackFollowsTheExactPath) {
    test::TinySpec spec;
    spec.pass_through = false;
    auto m = load_model_archive(test::tiny_archive(spec));
    ASSERT_TRUE(m.has_value()) << m.error().describe();
    ASSERT_GT((*m)->df.convp.conv.kt, 1);
    Network exact(**m, false), compact(**m, true);
    const std::size_t c0_size = std::size_t((*m)->df.convp.conv.c_in) * (*m)->enc.w_c0;
    const std::size_t n_coefs = std::size_t((*m)->cfg.nb_df) * 2 * (*m)->cfg.df_order;
    std::vector<float> emb((*m)->enc.emb), c0(c0_size), a(n_coefs), b(n_coefs);
    std::uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24) * 2.0f - 1.0f;
    };
    for (int t = 0; t < 40; ++t) {
        for (float& v : emb) v = std::max(0.0f, next());
        for (float& v : c0) v = std::max(0.0f, next());
        exact.push_c0(c0.data());
        compact.push_c0(c0.data());
        exact.decode_df(emb.data(), a.data());
        compact.decode_df(emb.data(), b.data());
        double ea = 0, ed = 0;
        for (std::size_t i = 0; i < n_coefs; ++i) {
            ea += double(a[i]) * a[i];
            ed += double(a[i] - b[i]) * (a[i] - b[i]);
        }
        ASSERT_GT(10.0 * std::log10(ea / (ed + 1e-30)), 30.0) << "frame " << t;
    }
}

}  // namespace
}  // namespace ombrix::dfn3
