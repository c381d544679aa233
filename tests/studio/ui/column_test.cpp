// What the Studio column decides: take labels, which take is inspected, the master button, the
// quick setups.
#include "studio/ui/studio_column.hpp"

#include <gtest/gtest.h>

#include "settings/presets.hpp"
#include "shell/main_app.hpp"

namespace ombrix {
namespace {

TakeInfo take(std::string name, float rms, float peak, float floor) {
    TakeInfo t;
    t.name = std::move(name);
    t.stats = {12.44f, -19.83f, rms, peak, floor};
    t.raw_path = "/takes/" + t.name + " - raw.wav";
    return t;
}

TEST(TakeList, TaggedAcxOnlyWhenAllThreeChecksPass) {
    // RMS -18, peak -3 and floor -60 lie exactly on the limits, so the limits themselves pass. An
    // RMS of -17.9 is already too loud.
    EXPECT_EQ(take_list_label(take("Take 03", -18.0f, -3.0f, -60.0f)), "Take 03 \u00B7 12.4s \u00B7 -19.8 LUFS [ACX]");
    EXPECT_EQ(take_list_label(take("Take 03", -17.9f, -3.0f, -60.0f)), "Take 03 \u00B7 12.4s \u00B7 -19.8 LUFS [RAW]");
    // A floor that couldn't be measured is NaN. It must count as a failed check, not as a quiet
    // one.
    EXPECT_EQ(take_list_label(take("Take 03", -20.0f, -3.0f, NAN)), "Take 03 \u00B7 12.4s \u00B7 -19.8 LUFS [RAW]");
}

TEST(TakeInspector, SelectedTakeElseTheLastOne) {
    std::vector<TakeInfo> takes = {take("Take 01", -20, -6, -70), take("Take 02", -20, -6, -70)};
    std::optional<TakeOutcome> last = TakeOutcome(take("Take 09", -20, -6, -70));
    EXPECT_EQ(inspected_take(takes, 0, last)->name, "Take 01");
    // With two takes the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(inspected_take(takes, 2, last)->name, "Take 09") << "an index past the list falls back";
    EXPECT_EQ(inspected_take(takes, std::nullopt, last)->name, "Take 09");
    last = TakeOutcome(std::unexpected(std::string("recorder not responding")));
    // A last take that failed holds only an error text, so there is nothing to inspect and the
    // result is null, as with no last take.
    EXPECT_EQ(inspected_take(takes, std::nullopt, last), nullptr);
    EXPECT_EQ(inspected_take(takes, std::nullopt, std::nullopt), nullptr);
}

TEST(AcxMasterRow, EnabledOnlyForATakeThatNeedsItAndNoRunningJob) {
    // RMS -14 and peak -1 both miss the limits, so this take needs mastering.
    const TakeInfo loud = take("Take 01", -14, -1, -70);
    EXPECT_TRUE(acx_master_enabled(loud, false));
    EXPECT_FALSE(acx_master_enabled(loud, true));
    EXPECT_FALSE(acx_master_enabled(take("Take 02", -20, -6, -70), false)) << "already passes";
    TakeInfo none = loud;
    // A take without a raw file has no source for a master, however far its levels are off.
    none.raw_path.reset();
    EXPECT_FALSE(acx_master_enabled(none, false));
}

TEST(AcxMasterRow, SavedLineForAFinishedMasterOnly) {
    EXPECT_FALSE(saved_master_line(std::nullopt));
    EXPECT_FALSE(saved_master_line(AcxResult(fail("the take is silent"))));
    TakeStats st;
    st.rms_db = -20.04f;
    // The line shows the file name without its folder, and -20.04 rounds to one decimal.
    EXPECT_EQ(saved_master_line(AcxResult(AcxSaved{"/t/Take 03 - ACX.wav", st})), "Saved Take 03 - ACX.wav: RMS -20.0 dB");
}

TEST(TakeInspector, SaysWhyAMasterOrATakeFailed) {
    const std::optional<TakeOutcome> none, failed_start = TakeOutcome(std::unexpected("pick at least one of raw or processed"));
    EXPECT_FALSE(inspector_error_line(std::nullopt, none));
    // A master's error gets a prefix that says what failed, while a take's error is shown as it
    // stands.
    EXPECT_EQ(inspector_error_line(AcxResult(fail("the take is silent")), none), "ACX master not made: the take is silent");
    EXPECT_EQ(inspector_error_line(std::nullopt, failed_start), "pick at least one of raw or processed");
    // A finished master and a good take leave no error line.
    EXPECT_FALSE(inspector_error_line(AcxResult(AcxSaved{"/t/a.wav", {}}), TakeOutcome(TakeInfo{})));
}

TEST(QuickSetup, AudiobookAndSinging) {
    Settings s;
    // These start values differ from what the audiobook setup writes, so the checks below can't
    // pass on values left as they were.
    s.ns_mode = 1;
    s.rec_format = RecFormat::Float32;
    s.rec_raw = false;
    s.rec_processed = false;
    apply_quick_setup(s, kStudioAudiobook);
    EXPECT_EQ(s.preset, "broadcast");
    EXPECT_EQ(s.ns_mode, 3u);
    EXPECT_EQ(s.rec_format, RecFormat::Int24);
    EXPECT_TRUE(s.rec_raw && s.rec_processed);

    // Set back to values the audiobook setup would change, to show that the singing setup doesn't
    // touch them.
    s.rec_format = RecFormat::Float32;
    s.rec_raw = false;
    apply_quick_setup(s, kStudioSinging);
    EXPECT_EQ(s.preset, "natural");
    EXPECT_EQ(s.ns_mode, 0u);
    EXPECT_EQ(s.rec_format, RecFormat::Float32) << "the singing setup leaves recording alone";
    EXPECT_FALSE(s.rec_raw);
    EXPECT_STREQ(quick_setup_label(kStudioSinging), "APPLY SINGING SETUP (NATURAL + DFN OFF)");
    EXPECT_STREQ(quick_setup_label(kStudioAudiobook), "APPLY AUDIOBOOK SETUP (BROADCAST + 24B)");
}

}  // namespace
}  // namespace ombrix
