/*
 * Checks how the engine folder, the voices folder and the voice models are found on disk, and when
 * the engine counts as installed. Each test builds a small tree in its own temporary folder,
 * passes in a made-up executable path or a folder, and compares the paths, labels or error text
 * that come back. The steps inside a test build on each other: files left by one check are the
 * starting state of the next.
 */
#include "ai_voice/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/standin.hpp"

namespace fs = std::filesystem;

namespace ombrix {
namespace {

// Makes the missing parent folders first, because an ofstream does not create them and would fail
// silently.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(AiVoiceFolders, AiVoiceDirSearchesFourFolders) {
    test::TempDir t;
    const fs::path exe = t.path / "A" / "B" / "C" / "bin" / "ombrix";
    fs::create_directories(exe.parent_path());
    // Nothing to find yet, so the answer falls back to the executable's own folder.
    EXPECT_EQ(ai_voice_dir_for(exe), exe.parent_path() / "ai_voice");
    touch(t.path / "ai_voice" / "rvc_worker.py");  // the fourth ancestor of bin: too far
    EXPECT_EQ(ai_voice_dir_for(exe), exe.parent_path() / "ai_voice");
    // The folders searched are bin, C, B and A, so this one is just within reach.
    touch(t.path / "A" / "ai_voice" / "rvc_worker.py");  // the third
    EXPECT_EQ(ai_voice_dir_for(exe), t.path / "A" / "ai_voice");
    // With no executable path the result is relative to the working directory.
    EXPECT_EQ(ai_voice_dir_for(std::nullopt), fs::path("ai_voice"));
}

TEST(AiVoiceFolders, VoicesDir) {
    test::TempDir t;
    const fs::path exe = t.path / "app" / "bin" / "ombrix";
    fs::create_directories(t.path / "app" / "ai_voice");
    fs::create_directories(exe.parent_path());
    // No voices folder anywhere, an ai_voice folder one level up: voices is made beside it.
    EXPECT_EQ(voices_dir_for(exe), t.path / "app" / "voices");
    // Only the call can have made this folder. It stays for the next check, where a nearer one
    // must beat it.
    EXPECT_TRUE(fs::is_directory(t.path / "app" / "voices"));
    // A voices folder nearer the executable wins.
    fs::create_directories(exe.parent_path() / "voices");
    EXPECT_EQ(voices_dir_for(exe), exe.parent_path() / "voices");
}

TEST(AiVoiceFolders, VoicesDirBesideExecutableWhenNothingNear) {
    test::TempDir t;
    const fs::path exe = t.path / "x" / "ombrix";
    fs::create_directories(exe.parent_path());
    EXPECT_EQ(voices_dir_for(exe), exe.parent_path() / "voices");
    EXPECT_TRUE(fs::is_directory(exe.parent_path() / "voices"));
}

TEST(AiVoiceFolders, InstalledNeedsAllFourEngineFiles) {
    test::TempDir t;
    const fs::path a = t.path / "ai_voice";
    EXPECT_FALSE(rvc_installed_in(a));
    touch(a / ".venv" / "bin" / "python");
    touch(a / "rvc_worker.py");
    touch(a / "models" / "rmvpe.pt");
    EXPECT_FALSE(rvc_installed_in(a));
    touch(a / "models" / "contentvec");  // a file where a folder belongs
    EXPECT_FALSE(rvc_installed_in(a));
    // The file has to go first: create_directories reports an error when a plain file holds the
    // name.
    fs::remove(a / "models" / "contentvec");
    fs::create_directories(a / "models" / "contentvec");
    EXPECT_TRUE(rvc_installed_in(a));
    fs::remove(a / "rvc_worker.py");
    fs::create_directories(a / "rvc_worker.py");  // a folder where a file belongs
    EXPECT_FALSE(rvc_installed_in(a));
}

TEST(AiVoiceFolders, ScanPairsIndexesAndSorts) {
    test::TempDir t;
    const fs::path v = t.path / "voices";
    touch(v / "tenor.PTH");
    touch(v / "tenor_v2.index");
    touch(v / "bass.pth");
    touch(v / "Alto.pth");
    // To std::filesystem this is a name without an extension, so it is not listed.
    touch(v / ".pth");
    touch(v / "notes.txt");
    touch(v / "choir" / "alto.onnx");
    touch(v / "choir" / "other.Index");
    touch(v / "choir" / "old" / "tenor.pth");
    // Three folders down is too deep to be listed; choir/old, two down, still is.
    touch(v / "a" / "b" / "c" / "deep.pth");
    touch(v / "solo" / "x.onnx");

    const auto models = list_voice_models(v);
    std::vector<std::string> names, labels;
    for (const auto& m : models) {
        names.push_back(m.name);
        labels.push_back(voice_model_label(m));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alto", "bass", "choir/alto", "choir/old/tenor", "solo/x", "tenor"}));
    // An index serves only models in its own folder: choir/old/tenor gets none, although choir and
    // the top folder each hold one.
    EXPECT_EQ(labels, (std::vector<std::string>{"Alto [PTH+IDX]", "bass [PTH+IDX]", "choir/alto [ONNX+IDX]",
                                                "choir/old/tenor [PTH]", "solo/x [ONNX]", "tenor [PTH+IDX]"}));
    // The matching index first; without a match the folder's first index stands in.
    EXPECT_EQ(models[5].index_path, v / "tenor_v2.index");
    EXPECT_EQ(models[0].index_path, v / "tenor_v2.index");
    EXPECT_EQ(models[2].index_path, v / "choir" / "other.Index");
    EXPECT_TRUE(models[2].onnx);
    EXPECT_FALSE(models[5].onnx);

    // A missing folder gives an empty list, not an exception.
    EXPECT_TRUE(list_voice_models(t.path / "missing").empty());
}

TEST(AiVoiceFolders, SetupReportsAMissingScript) {
    test::TempDir t;
    auto err = run_rvc_setup_in(t.path / "ai_voice");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "Missing setup script: " + (t.path / "ai_voice" / "setup_rvc.sh").string());
    // A folder under the script's name must still give an error; its text is left open.
    fs::create_directories(t.path / "ai_voice" / "setup_rvc.sh");
    EXPECT_TRUE(run_rvc_setup_in(t.path / "ai_voice"));
}

}  // namespace
}  // namespace ombrix
