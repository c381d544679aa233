// Build tool: packs model files into a gzip'd tar archive.
// ombrix_dfn3_pack OUT STORED_NAME MEMBER_PATH=FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/ns/dfn3/archive.hpp"

// Reads every named file into memory before packing, with members in argument order. Exits with 2
// for a malformed command line and 1 for a failed read, pack or write.
int main(int argc, char** argv) {
    using namespace ombrix::dfn3;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT STORED_NAME MEMBER_PATH=FILE...\n", argv[0]);
        return 2;
    }
    std::vector<ArchiveMember> members;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        // Splits at the first '=', so a file name may contain one but a member path cannot:
        // "a/b=c=d" stores file "c=d" as "a/b".
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "not MEMBER_PATH=FILE: %s\n", argv[i]);
            return 2;
        }
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", arg.substr(eq + 1).c_str());
            return 1;
        }
        members.push_back({arg.substr(0, eq),
                           std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})});
    }
    auto tar = write_tar(members);
    if (!tar) {
        std::fprintf(stderr, "%s\n", tar.error().describe().c_str());
        return 1;
    }
    auto gz = gzip(*tar, argv[2]);
    if (!gz) {
        std::fprintf(stderr, "%s\n", gz.error().describe().c_str());
        return 1;
    }
    // The archive goes to a side file first, so a failed write leaves an existing OUT as it was.
    std::string tmp = std::string(argv[1]) + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(gz->data()), static_cast<std::streamsize>(gz->size()));
        // Flushing here brings buffered write errors out before the rename; the enclosing scope
        // then closes the stream.
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
        return 1;
    }
    return 0;
}
