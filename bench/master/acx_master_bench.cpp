// The ACX master of a long take (two hours unless OMBRIX_BENCH_TAKE_MINUTES says otherwise):
// how long it takes and how much the process's peak resident memory grows while it runs.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "studio/master/acx_master.hpp"
#include "support/proc_status.hpp"

namespace {

namespace fs = std::filesystem;

// atoi gives 0 for text that isn't a number, so "abc", "0" and "-5" all fall back to 120, while
// "90" gives 90.
int take_minutes() {
    const char* v = std::getenv("OMBRIX_BENCH_TAKE_MINUTES");
    const int m = v ? std::atoi(v) : 120;
    return m > 0 ? m : 120;
}

// A 24-bit take of speech-like bursts over a quiet room, written a minute at a time.
fs::path write_long_take(const fs::path& dir, int minutes) {
    const fs::path p = dir / "Take 01 - processed.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!sf) return {};
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // One minute is generated and written repeatedly, so memory stays at about 11.5 MB for any
    // length. On disk, two hours of 24-bit mono take about 1 GB in the temporary folder.
    std::vector<float> minute(48000 * 60);
    for (std::size_t i = 0; i < minute.size(); ++i) {
        // Swings between 0 and 1 four times a second. That is 240 whole cycles per minute, so the
        // level has no jump where the minutes join.
        const float syllable = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 4.0f * float(i) / 48000.0f);
        minute[i] = 0.002f * noise(rng) + 0.08f * syllable * noise(rng);
    }
    for (int m = 0; m < minutes; ++m) sf_write_float(sf, minute.data(), static_cast<sf_count_t>(minute.size()));
    sf_close(sf);
    return p;
}

void BM_AcxMasterOfALongTake(benchmark::State& state) {
    std::string templ = (fs::temp_directory_path() / "ombrix-master-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = templ;
    const int minutes = take_minutes();
    const fs::path src = write_long_take(dir, minutes);
    for (auto _ : state) {
        // The peak must be reset before the baseline is read; otherwise writing the take could
        // count towards the master's growth.
        ombrix::test::reset_peak_resident();
        const std::uint64_t before = ombrix::test::proc_status_kb("VmRSS:");
        auto r = ombrix::make_acx_master(src, dir / "Take 01 - ACX.wav");
        // Read straight after the master, before anything else can raise the peak.
        const std::uint64_t peak = ombrix::test::proc_status_kb("VmHWM:");
        if (!r) {
            state.SkipWithError(r.error().describe().c_str());
            // Leaves the loop instead of returning, so the folder with the long take is still
            // deleted below.
            break;
        }
        state.counters["take_minutes"] = minutes;
        // Both readings are in kB: a rise of 20480 is reported as 20.
        state.counters["peak_rss_growth_MB"] = static_cast<double>(peak - before) / 1024.0;
        state.counters["master_rms_dB"] = r->rms_db;
        state.counters["master_peak_dB"] = r->peak_db;
    }
    std::error_code ec;
    // The error_code form doesn't throw if the folder can't be removed.
    fs::remove_all(dir, ec);
}
// A single iteration, as each one masters the whole take; wall time includes waiting for the disk.
BENCHMARK(BM_AcxMasterOfALongTake)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
