#pragma once
// A stand-in program on a private PATH that records the arguments it was started with, one NUL
// after each (the first is its own path), and a temporary folder that removes itself.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits the NUL-separated record a stand-in launcher writes.
inline std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// A program on a private PATH that records its arguments, one NUL after each.
struct StandIn {
    TempDir dir;
    std::filesystem::path record = dir.path / "argv.rec";
    std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    explicit StandIn(const std::string& name) {
        auto prog = dir.path / name;
        std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"" << record.string() << ".tmp\"\nmv \""
                            << record.string() << ".tmp\" \"" << record.string() << "\"\n";
        std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
    }
    ~StandIn() { ::setenv("PATH", old_path.c_str(), 1); }
    std::vector<std::string> args() const { return split_nul(slurp(record)); }
};


}  // namespace ombrix::test
