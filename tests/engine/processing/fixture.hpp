/*
 * Gives a test both sides of a processing pass: the inputs go into the processing state, and the
 * opposite end of each ring and channel stays here, to push samples in and pop results out.
 * inputs() has to run before feed() or drain(), because it creates the rings they use, and a
 * second call replaces them. Params, status, counter, stop flag and waker are shared pointers, so
 * a test can still change or read them after the inputs have been moved away.
 */
#pragma once
// A processing thread's inputs with the far ends of its rings kept for the test.
#include <memory>
#include <vector>

#include "engine/processing/processing.hpp"

namespace ombrix::test {

struct ProcessingRig {
    SharedParams params = std::make_shared<EngineParams>();
    SharedStatus status = std::make_shared<EngineStatus>();
    RingProducer input;
    RingConsumer cable, recorder, monitor;
    SharedCounter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    ProcessingWaker waker = std::make_shared<Parker>();
    Receiver<NsLoadResult> load_reply;
    SpeechReceiver speech;
    SharedRvcClient ai;

    // Plain chain: no noise suppression, no gate, no compressor, so a signal passes as it is.
    static void plain(EngineParams& p) {
        p.ns_mode.store(0);
        p.gate_on.store(false);
        p.comp_on.store(false);
        p.lowcut_on.store(false);
    }

    // Ends that are not asked for stay default-constructed on both sides, so a test must not
    // expect data from monitor, speech or ai unless it passed the matching flag.
    ProcessingInputs inputs(bool with_monitor = true, bool with_speech = false, bool with_ai = false,
                            bool models_enabled = false) {
        auto [ip, ic] = sample_ring_new(kInputRingCapacity);
        auto [cp, cc] = sample_ring_new(kCableRingCapacity);
        auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
        input = std::move(ip);
        cable = std::move(cc);
        recorder = std::move(rc);
        RingProducer mp;
        if (with_monitor) {
            auto [p, c] = sample_ring_new(kMonitorRingCapacity);
            mp = std::move(p);
            monitor = std::move(c);
        }
        auto [ls, lr] = channel_bounded<NsLoadResult>(1);
        load_reply = std::move(lr);
        ProcessingInputs in;
        in.load_result = std::move(ls);
        if (with_speech) {
            auto [ss, sr] = speech_feed_new();
            in.speech = std::move(ss);
            speech = std::move(sr);
        }
        in.params = params;
        in.input = std::move(ic);
        in.cable = std::move(cp);
        // The tap shares the dropped counter with the rig, which lets a test read the overflow
        // count while the processing state owns the tap.
        in.processed_tap = RecorderTap{std::move(rp), dropped};
        in.status = status;
        in.stop = stop;
        in.monitor = std::move(mp);
        if (with_ai) {
            ai = std::make_shared<RvcClient>();
            in.ai_client = ai;
        }
        in.sample_rate = 48000.0f;
        in.models_enabled = models_enabled;
        in.waker = waker;
        // With no folders to search, the outcome does not depend on what is installed on the
        // machine running the test.
        in.ns_backend.nvafx_folders.clear();
        return in;
    }

    void feed(std::size_t n, float v) {
        for (std::size_t i = 0; i < n; ++i) input.push(v);
    }
    template <class F>
    void feed_fn(std::size_t n, F f) {
        for (std::size_t i = 0; i < n; ++i) input.push(f(i));
    }
    // Pops until the ring is empty, so a second call returns only what was written after the
    // first.
    static std::vector<float> drain(RingConsumer& c) {
        std::vector<float> v;
        while (auto s = c.pop()) v.push_back(*s);
        return v;
    }
};

}  // namespace ombrix::test
