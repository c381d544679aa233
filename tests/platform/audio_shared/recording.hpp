#pragma once
// Channel 0 of what a two-channel record stream delivers, kept for the test to read.
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix::test {

struct Recording {
    std::mutex mu;
    std::vector<float> samples;
    void take(audio::ConstSampleSpan s) {
        auto v = s.as<float>();
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) samples.push_back(v[i]);
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return samples.size();
    }
};

}  // namespace ombrix::test
