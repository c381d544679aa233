/*
 * Locates the AI voice and voice model folders from the position of the executable, checks whether
 * the set-up is complete, lists the models and starts the set-up script. The functions ending in
 * _for or _in do the work on a path they are given, and their plain counterparts pass in the real
 * one. Searches start beside the executable and climb, so the nearest match wins. Nothing is
 * cached: each call asks the file system again, and a path that cannot be read counts as absent.
 */
#include "ai_voice/folders.hpp"

#include <algorithm>
#include <system_error>

#include "platform/os/open_folder.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/process.hpp"
#include "studio/document/text.hpp"

namespace fs = std::filesystem;

namespace ombrix {
namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
// Looks at the entry itself and does not follow links, so a dangling link counts as present,
// unlike in is_file and is_dir.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// The executable's folder and up to three ancestors, nearest first.
std::vector<fs::path> search_folders(const fs::path& exe) {
    std::vector<fs::path> out;
    fs::path f = exe.parent_path();
    // For /opt/a/b/c/bin/app this gives /opt/a/b/c/bin, /opt/a/b/c, /opt/a/b and /opt/a. The root
    // is its own parent, so the check below stops it from being listed twice.
    for (int i = 0; i < 4 && !f.empty(); ++i) {
        out.push_back(f);
        if (f == f.root_path()) break;
        f = f.parent_path();
    }
    return out;
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// A folder counts only if it holds the worker script. With no match the result is the place beside
// the executable, which need not exist; with no usable executable path it is relative to the
// working directory.
fs::path ai_voice_dir_for(const std::optional<fs::path>& exe) {
    if (!exe || !exe->has_parent_path()) return "ai_voice";
    for (const auto& f : search_folders(*exe))
        if (present(f / "ai_voice" / kRvcWorkerScript)) return f / "ai_voice";
    return exe->parent_path() / "ai_voice";
}
fs::path ai_voice_dir() { return ai_voice_dir_for(executable_path()); }

fs::path voices_dir_for(const std::optional<fs::path>& exe) {
    std::error_code ec;
    if (exe && exe->has_parent_path()) {
        // At each level an existing voices folder wins. Failing that, an ai_voice folder marks the
        // program's own folder and voices is created next to it, so the search climbs no further.
        for (const auto& f : search_folders(*exe)) {
            if (is_dir(f / "voices")) return f / "voices";
            if (is_dir(f / "ai_voice")) {
                fs::create_directories(f / "voices", ec);
                return f / "voices";
            }
        }
        const fs::path beside = exe->parent_path() / "voices";
        fs::create_directories(beside, ec);
        // Tests for the folder rather than the error code. If it could not be made, for example in
        // a read-only install folder, the music folder is used instead.
        if (is_dir(beside)) return beside;
    }
    const fs::path fallback = paths::music_dir() / "Ombrix Models";
    fs::create_directories(fallback, ec);
    return fallback;
}
fs::path voices_dir() { return voices_dir_for(executable_path()); }

fs::path rvc_interpreter(const fs::path& a) { return a / ".venv" / "bin" / "python"; }

// All four parts must be there, so a set-up that broke off halfway counts as not installed. The
// file test follows links, which matters because the interpreter in a virtual environment is often
// one.
bool rvc_installed_in(const fs::path& a) {
    return is_file(rvc_interpreter(a)) && is_file(a / kRvcWorkerScript) && is_file(a / "models" / "rmvpe.pt") &&
           is_dir(a / "models" / "contentvec");
}
bool rvc_installed() { return rvc_installed_in(ai_voice_dir()); }

// Sorts one folder's entries into groups before pairing them, because directory order is
// unspecified and an index may come after its model. An unreadable folder adds nothing.
void scan_voice_models(const fs::path& root, const fs::path& dir, int depth, std::vector<VoiceModel>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> subdirs, models, indexes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (is_dir(p)) {
            // The root is depth 0, so models are found there and up to two levels below. The limit
            // also ends any loop made by linked folders.
            if (depth < 2) subdirs.push_back(p);
            continue;
        }
        const std::string file = p.filename().native();
        const auto dot = file.rfind('.');
        // Skips names without an extension, such as "voice", ".index" and "voice.".
        if (dot == std::string::npos || dot == 0 || dot + 1 == file.size()) continue;
        const std::string ext = file.substr(dot + 1);
        if (!reader::is_valid_utf8(ext)) continue;
        const std::string lower = ascii_lower(ext);
        if (lower == "index")
            indexes.push_back(p);
        else if (lower == "pth" || lower == "onnx")
            models.push_back(p);
    }
    const fs::path rel_dir = dir.lexically_relative(root);
    // A model in a subfolder carries its path in the name: singers/anna.pth is listed as
    // "singers/anna".
    const std::string prefix =
        (rel_dir.empty() || rel_dir == ".") ? std::string() : reader::utf8_lossy(rel_dir.generic_string()) + "/";
    for (const auto& m : models) {
        std::string stem = m.stem().native();
        if (stem.empty() || !reader::is_valid_utf8(stem)) stem = "model";
        VoiceModel v;
        v.name = prefix + stem;
        v.path = m;
        v.onnx = ascii_lower(m.extension().native()) == ".onnx";
        const std::string want = ascii_lower(stem);
        // The index whose name contains the model's name, ignoring ASCII case, is taken: Anna.pth
        // goes with added_anna_v2.index. With no such name, the first index in the folder is used.
        for (const auto& ix : indexes) {
            const std::string s = ix.stem().native();
            if (reader::is_valid_utf8(s) && ascii_lower(s).find(want) != std::string::npos) {
                v.index_path = ix;
                break;
            }
        }
        if (!v.index_path && !indexes.empty()) v.index_path = indexes.front();
        out.push_back(std::move(v));
    }
    for (const auto& d : subdirs) scan_voice_models(root, d, depth + 1, out);
}

std::vector<VoiceModel> list_voice_models(const fs::path& folder) {
    std::vector<VoiceModel> out;
    if (!is_dir(folder)) return out;
    scan_voice_models(folder, folder, 0, out);
    // Ignores ASCII case, and names that differ only in case keep the order in which they were
    // found.
    std::stable_sort(out.begin(), out.end(), [](const VoiceModel& a, const VoiceModel& b) {
        return ascii_lower(a.name) < ascii_lower(b.name);
    });
    return out;
}

std::string voice_model_label(const VoiceModel& m) {
    return m.name + " [" + (m.onnx ? "ONNX" : "PTH") + (m.index_path ? "+IDX" : "") + "]";
}

void open_voices_folder() { (void)open_folder::show(voices_dir()); }

// Returns the text to show when the script is missing or the terminal did not open. An empty
// result means only that the terminal was started, not that the set-up succeeded.
std::optional<std::string> run_rvc_setup_in(const fs::path& a) {
    const fs::path script = a / kRvcSetupScript;
    if (!present(script) || is_dir(script)) return "Missing setup script: " + reader::utf8_lossy(script.native());
    // The terminal stays open after the script ends so its output can be read; the path reaches
    // the shell as an argument ($0), never as command text.
    auto started = process::open_console(
        {"bash", "-c", "bash \"$0\"; echo; read -r -p 'Press Enter to close.' _", script.native()});
    if (!started) return started.error().describe();
    return std::nullopt;
}
std::optional<std::string> run_rvc_setup() { return run_rvc_setup_in(ai_voice_dir()); }

}  // namespace ombrix
