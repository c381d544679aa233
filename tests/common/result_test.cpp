/*
 * Pins down the small shared types that other code builds on: error results, the atomic float, the
 * allocation counter, the settings' enums and bands, and the starting values of the engine's
 * parameter and status blocks. Each test builds its own objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "common/alloc_counter.hpp"
#include "common/atomic_f32.hpp"
#include "common/result.hpp"
#include "engine/params.hpp"
#include "engine/status.hpp"
#include "settings/config.hpp"

using namespace ombrix;

namespace {
Result<int> open_thing(bool ok) {
    if (!ok) return fail("{} not found", "thing");
    return 7;
}
}  // namespace

TEST(Result, ContextIsShownOutermostFirst) {
    // Each call puts its text in front of what is there, so the last one applied is read first.
    auto r = context(context(open_thing(false), "opening x"), "starting engine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "starting engine: opening x: thing not found");
    EXPECT_EQ(*open_thing(true), 7);
}

TEST(AtomicF32, RaiseKeepsTheLargerAndTakeSwapsWithZero) {
    AtomicF32 peak;
    peak.raise(0.5f);
    // The smaller value must leave 0.5 in place.
    peak.raise(0.3f);
    EXPECT_EQ(peak.load(), 0.5f);
    EXPECT_EQ(peak.exchange(0.f), 0.5f);
    EXPECT_EQ(peak.load(), 0.f);
}

TEST(AllocCounter, CountsOnlyWatchedThread) {
    alloc_counter::Scope scope;
    int* volatile p = new int(3);  // volatile: keep the compiler from eliding the pair
    delete p;
    // One allocation is counted; the delete adds nothing.
    EXPECT_EQ(scope.allocations(), 1u);
}

TEST(ConfigTypes, DefaultBandsAndNumericValues) {
    auto bands = default_eq_bands({2.f, -3.f, 0.f, 3.f, 2.5f});
    ASSERT_EQ(bands.size(), 5u);
    const EqBandCfg want[] = {{100, 2, 0.7f, EqShape::LowShelf, true},
                              {300, -3, 1, EqShape::Bell, true},
                              {1000, 0, 1, EqShape::Bell, true},
                              {3500, 3, 1, EqShape::Bell, true},
                              {9000, 2.5f, 0.7f, EqShape::HighShelf, true}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bands[i], want[i]) << i;
    // These numbers are fixed here, so reordering the enum fails the test.
    EXPECT_EQ(static_cast<int>(BlueprintKind::Studio), 11);
    EXPECT_EQ(static_cast<int>(BlueprintKind::Output), 10);
    EXPECT_EQ(variant_name(EqShape::HighShelf), "HighShelf");
    EXPECT_EQ(parse_variant<InputMode>("Asio"), InputMode::Asio);
    // Names are matched with their case.
    EXPECT_FALSE(parse_variant<InputMode>("asio"));
}

TEST(EngineParams, FreshBlockDescribesAWorkingChain) {
    EngineParams p;
    EXPECT_EQ(p.eq_band_count.load(), 5u);
    EXPECT_EQ(p.chain_len.load(), 7u);
    EXPECT_TRUE(p.chain_valid.load());
    // The slots hold 1 to 7 in order.
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(p.chain_order[i].load(), i + 1);
    EXPECT_EQ(p.eq_shape[0].load(), 1u);
    EXPECT_EQ(p.eq_shape[4].load(), 2u);
    // Index 5 is the first slot past the five default bands.
    EXPECT_FALSE(p.eq_enabled[5].load());
}

TEST(EngineStatus, FreshBlockAndErrorText) {
    EngineStatus s;
    EXPECT_EQ(s.gate_gain.load(), 1.f);
    EXPECT_EQ(s.shield_gain.load(), 1.f);
    EXPECT_EQ(s.in_callbacks.load(), 0u);
    EXPECT_FALSE(s.error_text());
    s.set_error("first");
    s.set_error("second");
    // A later error replaces the earlier one.
    EXPECT_EQ(s.error_text(), "second");
}
