/*
 * Checks how the search for an audio effects library and its model walks a list of folders, which
 * file owners and modes it refuses, and how an effect is configured, run and released. Tests that
 * touch the disk lay out folders through FakeSdk and pass their list to find_nvafx_sdk_in or
 * nvafx_load_in, so the default system folders play no part in them. The loading tests also give
 * FakeLib the path of the same library file; its log, its count of live effects and its preset
 * return codes show what the loader did and make chosen steps fail.
 */
#include "engine/ns/nvafx.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sdk.hpp"

namespace ombrix {
namespace {

using test::FakeLib;
using test::FakeSdk;
namespace fs = std::filesystem;

constexpr const char* kLib = NS_FAKE_NVAFX;
// Loading this one fails for want of NvAFX_Run, while kLib offers every entry point the loader
// asks for.
constexpr const char* kLibNoRun = NS_FAKE_NVAFX_NORUN;

TEST(NvafxFind, DefaultFoldersInOrder) {
    auto f = nvafx_default_folders();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], "/usr/local/nvidia/audio-effects");
    EXPECT_EQ(f[1], "/opt/nvidia/broadcast");
    // Only the last component is compared, so the test holds whatever parent folder the code
    // chooses.
    EXPECT_EQ(f[2].filename(), "nvafx");
}

TEST(NvafxFind, PicksTheFirstFolderWithLibraryAndModel) {
    struct Case {
        const char* what;
        // One entry per folder in search order, so an entry's index is also its number in
        // want_folder.
        std::vector<std::pair<bool, std::vector<std::string>>> folders;  // library?, model files
        std::string model;
        int want_folder;  // -1: nothing found
        std::string want_model_file;
    };
    // Library and model must come from the same folder: in the first case folder 0 has only the
    // library, so the answer is folder 1. A model file serves when its stem begins with the wanted
    // name, as denoiser_48k_v2.1 does for denoiser_48k, but an exact name goes first even if a
    // longer one lies beside it. The byte 0xff cannot occur in UTF-8, which makes that file name
    // invalid text.
    const std::vector<Case> cases = {
        {"library without the model, then both", {{true, {}}, {true, {"denoiser_48k.trtpkg"}}}, "denoiser_48k", 1,
         "denoiser_48k.trtpkg"},
        {"model without library is passed over", {{false, {"denoiser_48k.trtpkg"}}, {true, {"denoiser_48k.trtpkg"}}},
         "denoiser_48k", 1, "denoiser_48k.trtpkg"},
        {"a longer name serves its beginning", {{true, {"denoiser_48k_v2.1.trtpkg"}}}, "denoiser_48k", 0,
         "denoiser_48k_v2.1.trtpkg"},
        {"the exact name wins", {{true, {"denoiser_48k_old.trtpkg", "denoiser_48k.trtpkg"}}}, "denoiser_48k", 0,
         "denoiser_48k.trtpkg"},
        {"another model's name does not serve", {{true, {"dereverb_denoiser_48k.trtpkg"}}}, "dereverb_48k", -1, ""},
        {"wrong extension", {{true, {"denoiser_48k.onnx"}}}, "denoiser_48k", -1, ""},
        {"a name that is not text is passed over", {{true, {"denoiser_48k\xff.trtpkg"}}}, "denoiser_48k", -1, ""},
        {"no folders hold anything", {{false, {}}, {false, {}}}, "denoiser_48k", -1, ""},
    };
    for (const auto& c : cases) {
        // A new FakeSdk for each case keeps files of an earlier f0 or f1 out of this one.
        FakeSdk sdk;
        std::vector<fs::path> dirs;
        for (std::size_t i = 0; i < c.folders.size(); ++i) {
            // An initializer_list cannot be filled from a vector at run time, so the model files
            // are written one by one below. That needs folder() to create "models" even for an
            // empty list, because ofstream makes no directories.
            std::initializer_list<std::string> none{};
            auto dir = sdk.folder("f" + std::to_string(i), c.folders[i].first ? kLib : nullptr, none);
            for (const auto& m : c.folders[i].second) std::ofstream(dir / "models" / m) << "m";
            dirs.push_back(dir);
        }
        auto found = find_nvafx_sdk_in(dirs, c.model);
        // Handled before the checks below, which would otherwise index dirs with -1.
        if (c.want_folder < 0) {
            EXPECT_FALSE(found) << c.what;
            continue;
        }
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->library, dirs[c.want_folder] / kNvafxLibraryName) << c.what;
        EXPECT_EQ(found->model, dirs[c.want_folder] / "models" / c.want_model_file) << c.what;
    }
}

TEST(NvafxFind, AFolderNamedLikeTheLibraryIsNoLibrary) {
    FakeSdk sdk;
    auto a = sdk.folder("a", nullptr, {"denoiser_48k.trtpkg"});
    fs::create_directory(a / kNvafxLibraryName);
    auto b = sdk.folder("b", kLib, {"denoiser_48k.trtpkg"});
    // The search has to get past a folder that does not exist and one whose library entry is a
    // directory before it reaches b.
    std::vector<fs::path> dirs{sdk.root() / "missing", a, b};
    auto found = find_nvafx_sdk_in(dirs, "denoiser_48k");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->library.parent_path(), b);
}

// The owner must be root or the given user, and others must not have write permission; group write
// is allowed. So 0775 owned by 1000 passes, 0757 fails on its last digit, and the sticky bit in
// 01777 does not make up for write access by others, even with root as owner.
TEST(NvafxTrust, OwnerAndModeRules) {
    const uid_t me = 1000;
    struct Case {
        mode_t mode;
        uid_t owner;
        bool ok;
    };
    const Case cases[] = {
        {0755, 0, true},      {0755, me, true},    {0775, me, true},  {0757, me, false},
        {01777, 0, false},    {0755, 1001, false}, {0700, 1001, false}, {0644, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!nvafx_trust_problem(c.mode, c.owner, me), c.ok) << std::oct << c.mode << " owner " << std::dec << c.owner;
}

TEST(NvafxTrust, RefusesLibrariesOthersCanReplace) {
    FakeSdk sdk;
    auto writable_file = sdk.folder("file", kLib, {"denoiser_48k.trtpkg"});
    // Only the library file becomes writable here; its folder keeps its mode, so the file's own
    // check must catch it.
    fs::permissions(writable_file / kNvafxLibraryName, fs::perms::others_write, fs::perm_options::add);
    auto writable_dir = sdk.folder("dir", kLib, {"denoiser_48k.trtpkg"});
    // Write permission on a directory lets its entries be renamed or replaced whatever the files'
    // own modes are, so the folder counts too.
    fs::permissions(writable_dir, fs::perms::others_write, fs::perm_options::add);
    std::vector<fs::path> bad{writable_file, writable_dir};
    EXPECT_FALSE(find_nvafx_sdk_in(bad, "denoiser_48k"));
    auto r = nvafx_load_in(bad, "denoiser", "denoiser_48k", 1.0f);
    ASSERT_FALSE(r);
    // A refused library is reported in the same words as an absent one.
    EXPECT_EQ(r.error().describe(), "NVIDIA Audio Effects SDK / denoiser_48k.trtpkg not found");

    // A link in a safe folder to a library in an unsafe one is refused as well.
    auto link = sdk.folder("link", nullptr, {"denoiser_48k.trtpkg"});
    // The link's own folder passes, so the refusal has to come from looking at where the link
    // leads.
    fs::create_symlink(writable_dir / kNvafxLibraryName, link / kNvafxLibraryName);
    std::vector<fs::path> linked{link};
    EXPECT_FALSE(find_nvafx_sdk_in(linked, "denoiser_48k"));

    // Giving a file to another user takes root, so this part runs only then; the new owner is
    // neither root nor the current user.
    if (::geteuid() == 0) {
        auto foreign = sdk.folder("foreign", kLib, {"denoiser_48k.trtpkg"});
        ASSERT_EQ(::chown((foreign / kNvafxLibraryName).c_str(), 65534, 65534), 0);
        std::vector<fs::path> other{foreign};
        EXPECT_FALSE(find_nvafx_sdk_in(other, "denoiser_48k"));
    }
}

TEST(NvafxLoad, ConfiguresRunsAndReleasesTheEffect) {
    FakeSdk sdk;
    auto dir = sdk.folder("sdk", kLib, {"dereverb_48k.trtpkg"});
    std::vector<fs::path> dirs{dir};
    FakeLib lib(dir / kNvafxLibraryName);
    {
        // The inner block ends the effect's life before lib's, so that the release can be observed
        // afterwards.
        auto fx = nvafx_load_in(dirs, "dereverb", "dereverb_48k", 0.5f);
        ASSERT_TRUE(fx) << fx.error().describe();
        EXPECT_EQ(fx->last_intensity, 0.5f);
        const std::string model = (dir / "models" / "dereverb_48k.trtpkg").string();
        // Comparing the whole log fixes the order as well as the values: all parameters are set
        // between creation and load.
        EXPECT_EQ(lib.log(), "create dereverb\nstring model_path " + model +
                                 "\nu32 sample_rate 48000\nu32 input_sample_rate 48000\nu32 num_channels 1\n"
                                 "float intensity_ratio 0.500000\nload\n");
        std::array<float, 480> in{}, out{};
        in.fill(0.8f);
        ASSERT_TRUE(fx->run(in.data(), out.data(), 480));
        // The fake multiplies by the intensity: 0.8 x 0.5 = 0.4. Reading the last sample shows
        // that the whole block was processed.
        EXPECT_FLOAT_EQ(out[479], 0.4f);
        fx->set_intensity(0.25f);
        ASSERT_TRUE(fx->run(in.data(), out.data(), 480));
        // The new intensity applies to the next run without loading again: 0.8 x 0.25 = 0.2.
        EXPECT_FLOAT_EQ(out[0], 0.2f);
        EXPECT_EQ(lib.live(), 1);
        // The fourth value is what the library's run call returns from now on; a nonzero code must
        // reach the caller as a failed run.
        lib.reset(0, 0, 0, 9);
        EXPECT_FALSE(fx->run(in.data(), out.data(), 480));
    }
    EXPECT_EQ(lib.live(), 0);
    EXPECT_NE(lib.log().find("destroy"), std::string::npos);
}

TEST(NvafxLoad, IntensityIsClampedToUnitRange) {
    FakeSdk sdk;
    auto dir = sdk.folder("sdk", kLib, {"denoiser_48k.trtpkg"});
    std::vector<fs::path> dirs{dir};
    FakeLib lib(dir / kNvafxLibraryName);
    for (auto [given, want] : {std::pair{1.7f, 1.0f}, std::pair{-0.3f, 0.0f}, std::pair{0.9f, 0.9f}}) {
        lib.reset();
        auto fx = nvafx_load_in(dirs, "denoiser", "denoiser_48k", given);
        ASSERT_TRUE(fx);
        EXPECT_EQ(fx->last_intensity, want);
        // std::to_string prints six decimals, as the log does, so 1.7 must show up as 1.000000.
        EXPECT_NE(lib.log().find("float intensity_ratio " + std::to_string(want)), std::string::npos) << given;
    }
}

// Each case makes one step fail. When a step after creation fails, the loader has to destroy the
// effect it already made, which the live count of zero proves.
TEST(NvafxLoad, FailuresSayWhyAndLeaveNothingBehind) {
    struct Case {
        int create, set_string, load;
        std::string want;
    };
    const Case cases[] = {
        {3, 0, 0, "NvAFX_CreateEffect(denoiser) returned 3"},
        {-7, 0, 0, "NvAFX_CreateEffect(denoiser) returned -7"},
        {0, 12, 0, "NvAFX_SetString(model_path) returned 12"},
        {0, 0, -2, "NvAFX_Load returned -2"},
    };
    FakeSdk sdk;
    auto dir = sdk.folder("sdk", kLib, {"denoiser_48k.trtpkg"});
    std::vector<fs::path> dirs{dir};
    FakeLib lib(dir / kNvafxLibraryName);
    for (const auto& c : cases) {
        lib.reset(c.create, c.set_string, c.load, 0);
        auto fx = nvafx_load_in(dirs, "denoiser", "denoiser_48k", 1.0f);
        ASSERT_FALSE(fx);
        EXPECT_EQ(fx.error().describe(), c.want);
        EXPECT_EQ(lib.live(), 0) << c.want;
    }
    lib.reset();
    // The explicit length keeps the null byte inside the view; built from the literal alone it
    // would end after "deno". The empty log shows the name was turned down before any library
    // call.
    auto bad = nvafx_load_in(dirs, std::string_view("deno\0iser", 9), "denoiser_48k", 1.0f);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().describe(), "invalid effect selector");
    EXPECT_EQ(lib.log(), "");
}

TEST(NvafxLoad, MissingEntryPointUnloadsTheLibrary) {
    FakeSdk sdk;
    auto dir = sdk.folder("sdk", kLibNoRun, {"denoiser_48k.trtpkg"});
    std::vector<fs::path> dirs{dir};
    auto fx = nvafx_load_in(dirs, "denoiser", "denoiser_48k", 1.0f);
    ASSERT_FALSE(fx);
    EXPECT_EQ(fx.error().describe(), "missing symbol NvAFX_Run in libnv_audiofx.so");
    // The error path must close the library as well as report the symbol.
    EXPECT_FALSE(test::library_loaded(dir / kNvafxLibraryName));
}

TEST(NvafxLoad, NotFoundAndUnloadable) {
    FakeSdk sdk;
    std::vector<fs::path> none{sdk.root() / "nothing"};
    auto a = nvafx_load_in(none, "dereverb_denoiser", "dereverb_denoiser_48k", 1.0f);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().describe(), "NVIDIA Audio Effects SDK / dereverb_denoiser_48k.trtpkg not found");

    auto dir = sdk.folder("junk", nullptr, {"denoiser_48k.trtpkg"});
    // The file has the right name and is a regular file, so the search accepts it and the failure
    // comes from loading, with a message of its own.
    std::ofstream(dir / kNvafxLibraryName) << "not a library";
    std::vector<fs::path> junk{dir};
    auto b = nvafx_load_in(junk, "denoiser", "denoiser_48k", 1.0f);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().describe(), "failed to load " + (dir / kNvafxLibraryName).string());
}

}  // namespace
}  // namespace ombrix
