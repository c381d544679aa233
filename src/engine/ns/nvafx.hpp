#pragma once
// Binding to the NVIDIA Audio Effects library: found at run time in a few install folders,
// loaded with dlopen only when an RTX mode asks for it, entry points looked up by name.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/result.hpp"

namespace ombrix {

inline constexpr std::string_view kNvafxLibraryName = "libnv_audiofx.so";

struct NvafxSdk {
    std::filesystem::path library;
    std::filesystem::path model;
};

// "/usr/local/nvidia/audio-effects", "/opt/nvidia/broadcast", then "nvafx" beside the
// executable (left out when the executable's path is unknown).
std::vector<std::filesystem::path> nvafx_default_folders();

// The first folder holding both the library and a model file whose name begins with `model`
// and ends with ".trtpkg". A library file or folder that others may write, or that belongs
// to neither root nor this user, is passed over: loading it would run whatever they put there.
std::optional<NvafxSdk> find_nvafx_sdk(std::string_view model);
std::optional<NvafxSdk> find_nvafx_sdk_in(std::span<const std::filesystem::path> folders, std::string_view model);

// Why a file or folder with this mode and owner cannot be trusted by user `me`, if so.
std::optional<std::string_view> nvafx_trust_problem(mode_t mode, uid_t owner, uid_t me);

// One created and loaded effect; owns its library reference.
class NvEffect {
public:
    NvEffect(NvEffect&& o) noexcept;
    NvEffect& operator=(NvEffect&& o) noexcept;
    NvEffect(const NvEffect&) = delete;
    NvEffect& operator=(const NvEffect&) = delete;
    ~NvEffect();

    // "intensity_ratio"; the library's status is ignored.
    void set_intensity(float v);
    // One channel of `samples` samples; false when the library reports a failure.
    [[nodiscard]] bool run(const float* in, float* out, unsigned samples);

    float last_intensity = 0.0f;

private:
    friend Result<NvEffect> nvafx_load_in(std::span<const std::filesystem::path>, std::string_view,
                                          std::string_view, float);
    NvEffect() = default;
    void release();

    using DestroyFn = int (*)(void*);
    using SetFloatFn = int (*)(void*, const char*, float);
    using RunFn = int (*)(void*, const float**, float**, unsigned, unsigned);

    void* library_ = nullptr;
    DestroyFn destroy_ = nullptr;
    SetFloatFn set_float_ = nullptr;
    RunFn run_ = nullptr;
    void* effect_ = nullptr;
};

// Finds, loads and configures one effect at 48000 Hz, one channel; the error is a one-line
// text and nothing stays loaded after it.
Result<NvEffect> nvafx_load(std::string_view effect, std::string_view model, float intensity);
Result<NvEffect> nvafx_load_in(std::span<const std::filesystem::path> folders, std::string_view effect,
                               std::string_view model, float intensity);

}  // namespace ombrix
