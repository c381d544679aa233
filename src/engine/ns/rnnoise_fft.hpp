#pragma once

#include <complex>

namespace ombrix::rnnoise {

// The frame's 960-point real transform, forward: 481 bins, each times `scale`. A 480-point
// complex transform over the samples taken in pairs, then one pass that splits the even and
// odd halves apart. Its code is a few kilobytes and its twiddles one table, so after other
// work on the core evicts it, little comes back from memory. Safe to call from any thread.
void real_fft960(const float* in, std::complex<float>* out, float scale);

}  // namespace ombrix::rnnoise
