#pragma once
// Shared pieces of the recorder tests: temporary folders, signals, and independent readers
// (libsndfile, sox) for what the recorder wrote.
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace rectest {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "ombrix-recorder-test-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

inline std::vector<float> sine(double hz, double dbfs, double seconds, double phase = 0) {
    const double a = std::pow(10.0, dbfs / 20.0);
    std::vector<float> v(static_cast<std::size_t>(seconds * 48000.0));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(a * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0 + phase));
    return v;
}

// Pink-ish noise (Voss: 16 white rows, row k redrawn every 2^k samples), scaled to an RMS.
inline std::vector<float> pink_noise(double rms_dbfs, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double rows[16];
    double sum = 0;
    for (double& r : rows) sum += (r = white(rng));
    std::vector<double> raw(static_cast<std::size_t>(seconds * 48000.0));
    double sq = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The row to redraw is the number of trailing zeros of the counter.
        const std::size_t c = i + 1;
        int k = 0;
        while (k < 15 && ((c >> k) & 1) == 0) ++k;
        sum -= rows[k];
        sum += (rows[k] = white(rng));
        raw[i] = sum + white(rng);
        sq += raw[i] * raw[i];
    }
    const double scale = std::pow(10.0, rms_dbfs / 20.0) / std::sqrt(sq / static_cast<double>(raw.size()));
    std::vector<float> v(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) v[i] = static_cast<float>(raw[i] * scale);
    return v;
}

inline void append(std::vector<float>& a, const std::vector<float>& b) { a.insert(a.end(), b.begin(), b.end()); }

struct SoundFile {
    SF_INFO info{};
    std::vector<float> samples;  // as libsndfile scales them
    std::vector<int> ints;       // 32-bit view (a 24-bit sample v reads as v << 8)
    bool opened = false;
};

inline SoundFile read_sound_file(const fs::path& p) {
    SoundFile f;
    SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &f.info);
    if (!sf) return f;
    f.opened = true;
    f.samples.resize(static_cast<std::size_t>(f.info.frames * f.info.channels));
    sf_command(sf, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_FALSE);
    sf_read_float(sf, f.samples.data(), static_cast<sf_count_t>(f.samples.size()));
    sf_seek(sf, 0, SEEK_SET);
    f.ints.resize(f.samples.size());
    sf_read_int(sf, f.ints.data(), static_cast<sf_count_t>(f.ints.size()));
    sf_close(sf);
    return f;
}

inline std::vector<unsigned char> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Runs a command line made only of test-owned paths; its standard output, or nullopt when it
// failed. (sox warns on stderr that a float file lacks an extension it does not need.)
inline std::optional<std::string> run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

inline std::string quoted(const fs::path& p) {
    std::string q = "'";
    for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string soxi(const std::string& flag, const fs::path& p) {
    auto out = run("soxi " + flag + " " + quoted(p));
    if (!out) return "<soxi failed>";
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
    return *out;
}

}  // namespace rectest
