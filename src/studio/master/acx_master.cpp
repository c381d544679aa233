/*
 * Measures a take, searches for the gain that brings its limited output to the target RMS, then
 * writes the result under a temporary name and renames it into place. Each pass opens the source
 * afresh and streams it at 48 kHz, so the source must not change while a master is being made.
 * Trials and the final write send samples through the same limiter, which is why a gain found by
 * measuring also holds for the file. A job runs this on its own thread and hands back a single
 * result through a channel that its owner polls.
 */
#include "studio/master/acx_master.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <system_error>
#include <vector>

#include <soxr.h>

#include "studio/master/wav_reader.hpp"
#include "studio/recorder/wav_writer.hpp"

namespace ombrix {
namespace fs = std::filesystem;

namespace {

// Samples per read. A stop request is looked at once per block, which is about 85 ms of audio at
// 48 kHz.
constexpr std::size_t kBlock = 4096;
// Bounds the search, so a take that never settles is still written, with the last corrected gain.
constexpr int kAcxMaxTrials = 6;

bool passes(float v, float lo, float hi) { return v >= lo && v <= hi; }  // NaN fails

// The take's first channel at 48 kHz, block by block.
class MasterSource {
public:
    static Result<MasterSource> open(const fs::path& path) {
        auto reader = WavReader::open(path);
        if (!reader) return std::unexpected(std::move(reader.error()).with_context(fmt::format("opening {}", path.string())));
        MasterSource s(std::move(*reader));
        // The resampler exists only when the rates differ, and read() uses its absence to pass
        // samples straight through. It is set up for one channel because WavReader delivers only
        // the first.
        if (s.reader_.info().sample_rate != kWavSampleRate) {
            soxr_error_t err = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
            s.soxr_.reset(soxr_create(s.reader_.info().sample_rate, kWavSampleRate, 1, &err, &io, &q, nullptr));
            if (err != nullptr || !s.soxr_)
                return fail("opening {}: cannot resample {} Hz to {} Hz: {}", path.string(),
                            s.reader_.info().sample_rate, kWavSampleRate, err ? err : "unknown error");
            s.in_.resize(kBlock);
        }
        return s;
    }

    // Up to out.size() samples; 0 at the end.
    Result<std::size_t> read(std::span<float> out) {
        if (!soxr_) return reader_.read(out);
        // The resampler can take in a whole block before it gives anything out. Returning 0 then
        // would look like the end, so the loop goes on until there is output or the input is used
        // up.
        for (;;) {
            // Refills only once the last block is fully consumed, since soxr may accept just part
            // of what it is offered.
            if (in_pos_ == in_len_ && !eof_) {
                auto n = reader_.read(in_);
                if (!n) return std::unexpected(n.error());
                in_pos_ = 0;
                in_len_ = *n;
                eof_ = *n == 0;
            }
            std::size_t idone = 0, odone = 0;
            // A null input tells soxr that no more is coming, which makes it release the samples
            // it still holds back.
            const float* in = eof_ ? nullptr : in_.data() + in_pos_;
            soxr_error_t err = soxr_process(soxr_.get(), in, in_len_ - in_pos_, &idone, out.data(), out.size(), &odone);
            if (err != nullptr) return fail("resampling: {}", err);
            in_pos_ += idone;
            if (odone > 0 || eof_) return odone;
        }
    }

private:
    explicit MasterSource(WavReader r) : reader_(std::move(r)) {}
    struct SoxrFree {
        void operator()(soxr_t s) const { soxr_delete(s); }
    };
    WavReader reader_;
    std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrFree> soxr_;
    std::vector<float> in_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool eof_ = false;
};

Error stopped() { return Error("the master was stopped"); }

// One pass over the source: calls each(x) for every sample at 48 kHz.
template <class Each>
Status for_each_sample(const fs::path& source, std::stop_token stop, Each&& each) {
    auto src = MasterSource::open(source);
    if (!src) return std::unexpected(std::move(src.error()));
    std::vector<float> buf(kBlock);
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(stopped());
        auto n = src->read(buf);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return {};
        for (std::size_t i = 0; i < *n; ++i) {
            // A failure from the callback ends the pass at once and becomes its result.
            auto r = each(buf[i]);
            if (!r) return r;
        }
    }
}

// Amplitude gain: 20 dB gives 10, 0 dB gives 1.
float db_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// Hidden, per process and per job, beside the output, so the take folder's naming never sees it.
fs::path temp_path_for(const fs::path& output) {
    // Shared by all jobs in the process, so two masters of the same output get different temporary
    // names. Staying in the output's folder also keeps the later rename within one file system.
    static std::atomic<unsigned> counter{0};
    return output.parent_path() /
           fmt::format(".{}.{}-{}.partial", output.filename().string(), ::getpid(), counter.fetch_add(1));
}

Result<TakeStats> write_master(const fs::path& source, const fs::path& temp, const fs::path& output, float gain,
                               std::stop_token stop) {
    auto sink = open_file_sink(temp);
    if (!sink) return std::unexpected(std::move(sink.error()).with_context(fmt::format("creating {}", output.string())));
    auto writer = WavWriter::create(std::move(*sink), RecFormat::Int24);
    if (!writer) return std::unexpected(std::move(writer.error()).with_context(fmt::format("creating {}", output.string())));
    LoudnessMeter meter;
    AcxLimiter lim(gain);
    // The limiter's emit callback cannot return an error, so the first one is kept here. Later
    // samples are then ignored, and the pass below ends when it returns this status.
    Status wrote;
    auto emit = [&](float y) {
        if (!wrote) return;
        wrote = write_take_sample(*writer, RecFormat::Int24, y);
        loudness_push(meter, y);
    };
    auto pass = for_each_sample(source, stop, [&](float x) -> Status {
        lim.push(x, emit);
        return wrote;
    });
    if (!pass) return std::unexpected(std::move(pass.error()));
    // The limiter still holds up to 240 samples; without this step the master would lose its last
    // 5 ms. It has to come before the writer is finished.
    lim.finish(emit);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    auto done = writer->finish();
    if (!done) return std::unexpected(std::move(done.error()));
    return take_stats(meter);
}

}  // namespace

AcxChecks acx_checks(const TakeStats& s) {
    // Both bounds are included, so a peak of exactly -3.0 dB passes. The open lower bound lets a
    // floor of minus infinity pass, while NaN fails.
    return {passes(s.rms_db, -23.0f, -18.0f), passes(s.peak_db, -INFINITY, -3.0f), passes(s.floor_db, -INFINITY, -60.0f)};
}

std::optional<fs::path> acx_source_path(const TakeInfo& take) {
    if (take.processed_path) return take.processed_path;
    return take.raw_path;
}

fs::path acx_output_path(const TakeInfo& take, const fs::path& source) {
    return source.parent_path() / fmt::format("{} - ACX.wav", take.name);
}

Result<TakeStats> make_acx_master(const fs::path& source, const fs::path& output, std::stop_token stop) {
    LoudnessMeter measured;
    auto first = for_each_sample(source, stop, [&](float x) -> Status {
        loudness_push(measured, x);
        return {};
    });
    if (!first) return std::unexpected(std::move(first.error()));
    const float rms = take_stats(measured).rms_db;
    // Written as a negated comparison so that a NaN level is rejected too.
    if (!(rms >= kAcxSilenceDb)) return fail("the take is silent");

    // The limiter takes level away, the more so the peakier the take: measure the limited
    // output and correct the gain until it lands on the target (two passes are not always enough).
    float g = kAcxTargetDb - rms;
    for (int trial = 0; trial < kAcxMaxTrials; ++trial) {
        LoudnessMeter limited;
        // Each trial needs a fresh limiter, because the envelope and the ring carry state from one
        // sample to the next.
        AcxLimiter lim(db_gain(g));
        auto emit = [&](float y) { loudness_push(limited, y); };
        auto pass = for_each_sample(source, stop, [&](float x) -> Status {
            lim.push(x, emit);
            return {};
        });
        if (!pass) return std::unexpected(std::move(pass.error()));
        lim.finish(emit);
        // If the limited output measures -20.8 dB, the miss is +0.8 and the gain goes up by 0.8
        // dB.
        const float miss = kAcxTargetDb - take_stats(limited).rms_db;
        // Applied before the test, so the correction from the last trial is used as well.
        g += miss;
        if (std::abs(miss) < 0.05f) break;
    }

    const fs::path temp = temp_path_for(output);
    auto stats = write_master(source, temp, output, db_gain(g), stop);
    std::error_code ec;
    if (!stats) {
        fs::remove(temp, ec);
        return stats;
    }
    // Catches a stop that came after the last block was read, while the earlier master is still
    // untouched.
    if (stop.stop_requested()) {
        fs::remove(temp, ec);
        return std::unexpected(stopped());
    }
    // Replaces an existing master in a single step, so a reader sees either the old file or the
    // complete new one.
    fs::rename(temp, output, ec);
    if (ec) {
        fs::remove(temp, ec);
        return fail("creating {}: {}", output.string(), ec.message());
    }
    return stats;
}

std::string acx_error_text(const Error& e) { return e.describe(); }

std::unique_ptr<AcxJob> AcxJob::start(fs::path source, fs::path output) {
    // One slot is enough, since the thread sends exactly one result.
    auto [tx, rx] = channel_one_slot<AcxResult>();
    std::jthread thread([tx = std::move(tx), source = std::move(source),
                                 output = std::move(output)](std::stop_token stop) mutable {
        auto stats = make_acx_master(source, output, stop);
        AcxResult r = stats ? AcxResult(AcxSaved{output, *stats}) : AcxResult(std::unexpected(std::move(stats.error())));
        (void)tx.try_send(std::move(r));  // the window may be gone
    });
    return std::make_unique<AcxJob>(std::move(rx), std::move(thread));
}

AcxJob::~AcxJob() {
    if (thread_.joinable()) {
        // The request has to come before the join, or quitting would wait for the whole master.
        // The thread notices it at its next block.
        thread_.request_stop();
        thread_.join();
    }
}

std::optional<AcxResult> AcxJob::poll() {
    auto r = rx_.try_recv();
    if (r) return std::move(*r);
    // The sender is gone and left nothing, so this becomes a failed result; otherwise the caller
    // would go on polling a dead job.
    if (r.error() == RecvError::Disconnected) return AcxResult(fail("the master ended without a result"));
    return std::nullopt;
}

}  // namespace ombrix
