#pragma once
// A test suite sharing one private sound server: started before its first test, ended after its
// last. `Suite` is the suite's own class, so every suite gets a server of its own.
#include <gtest/gtest.h>

#include <memory>

#include "tests/platform/audio_shared/sandbox.hpp"

namespace ombrix::test {

template <class Suite>
class SandboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sb = AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        sandbox_ = std::move(*sb);
    }
    static void TearDownTestSuite() { sandbox_.reset(); }
    static inline std::unique_ptr<AudioSandbox> sandbox_;
};

}  // namespace ombrix::test
