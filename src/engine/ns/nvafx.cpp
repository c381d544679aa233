/*
 * Locates an NVIDIA audio effects library and a model package on disk, then turns them into one
 * running effect held by a movable owner. Loading goes in a fixed order: search the folders, open
 * the library, resolve its entry points, create the effect, set the model path and parameters, and
 * load. The owner takes the library and then the effect as soon as each exists, so an early error
 * return releases whatever was acquired by then. After that, audio passes through run, and the
 * intensity can be changed between calls.
 */
#include "engine/ns/nvafx.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace fs = std::filesystem;

namespace {

// Walks the string one encoded character at a time: the lead byte gives the number of continuation
// bytes and, for some leads, a tighter range for the first of them. An empty string passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 80 80 would be an overlong form, and ED A0 80 would encode the surrogate U+D800;
            // the narrowed ranges reject both.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // Below F0 90 the form is overlong, and above F4 8F the value passes U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else
            return false;
        // A sequence cut off by the end fails before its missing bytes are read: E2 82 alone has i
        // = 0, extra = 2 and size 2, so 2 >= 2 returns false.
        if (i + extra >= s.size() && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// stat follows symbolic links, so the target's mode and owner are judged. A path that cannot be
// examined counts as not trusted.
bool trusted(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return !nvafx_trust_problem(st.st_mode, st.st_uid, ::geteuid());
}

// The library file and the folders it is reached through must be safe from other users.
bool library_trusted(const fs::path& folder, const fs::path& lib) {
    std::error_code ec;
    // The library may be a link into another folder, so the resolved file and its real parent are
    // checked as well as the search folder.
    const fs::path real = fs::canonical(lib, ec);
    if (ec) return false;
    return trusted(folder) && trusted(real) && trusted(real.parent_path());
}

// The exact file name wins. Otherwise the first listed name with the right prefix and ending is
// taken, so "abc" also accepts "abc_v2.trtpkg"; listing order is unspecified when several match.
std::optional<fs::path> find_model(const fs::path& folder, std::string_view model) {
    std::error_code ec;
    const fs::path models = folder / "models";
    const std::string exact = std::string(model) + ".trtpkg";
    if (fs::is_regular_file(models / exact, ec)) return models / exact;
    // The error-code forms throughout: a folder that vanishes mid-listing just ends the search.
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!valid_utf8(name)) continue;
        if (name.starts_with(model) && name.ends_with(".trtpkg")) return it->path();
    }
    return std::nullopt;
}

}  // namespace

// Returns the reason for refusal, or nothing when the entry is acceptable. Root and the calling
// user are the accepted owners.
std::optional<std::string_view> nvafx_trust_problem(mode_t mode, uid_t owner, uid_t me) {
    if (mode & S_IWOTH) return "writable by other users";
    if (owner != 0 && owner != me) return "owned by another user";
    return std::nullopt;
}

std::vector<fs::path> nvafx_default_folders() {
    std::vector<fs::path> out{"/usr/local/nvidia/audio-effects", "/opt/nvidia/broadcast"};
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) out.push_back(exe.parent_path() / "nvafx");
    return out;
}

// Folder order is priority. A folder counts only with both library and model, so one lacking the
// model is passed over for the next.
std::optional<NvafxSdk> find_nvafx_sdk_in(std::span<const fs::path> folders, std::string_view model) {
    for (const fs::path& folder : folders) {
        std::error_code ec;
        const fs::path lib = folder / kNvafxLibraryName;
        if (!fs::is_regular_file(lib, ec)) continue;
        if (!library_trusted(folder, lib)) continue;
        if (auto m = find_model(folder, model)) return NvafxSdk{lib, *m};
    }
    return std::nullopt;
}

std::optional<NvafxSdk> find_nvafx_sdk(std::string_view model) {
    const auto folders = nvafx_default_folders();
    return find_nvafx_sdk_in(folders, model);
}

// Nulling the source's library and effect leaves its destructor nothing to release; the copied
// function pointers own nothing.
NvEffect::NvEffect(NvEffect&& o) noexcept
    : last_intensity(o.last_intensity),
      library_(std::exchange(o.library_, nullptr)),
      destroy_(o.destroy_),
      set_float_(o.set_float_),
      run_(o.run_),
      effect_(std::exchange(o.effect_, nullptr)) {}

NvEffect& NvEffect::operator=(NvEffect&& o) noexcept {
    if (this != &o) {
        // What this object already holds must go before the members are overwritten, or it would
        // leak.
        release();
        last_intensity = o.last_intensity;
        library_ = std::exchange(o.library_, nullptr);
        destroy_ = o.destroy_;
        set_float_ = o.set_float_;
        run_ = o.run_;
        effect_ = std::exchange(o.effect_, nullptr);
    }
    return *this;
}

NvEffect::~NvEffect() { release(); }

// The effect goes first because destroy_ points into the library that dlclose may unmap. Clearing
// both pointers makes a second call do nothing.
void NvEffect::release() {
    if (effect_ && destroy_) destroy_(effect_);
    effect_ = nullptr;
    if (library_) ::dlclose(library_);
    library_ = nullptr;
}

// Passes the value on unclamped and leaves last_intensity alone.
void NvEffect::set_intensity(float v) {
    if (effect_ && set_float_) (void)set_float_(effect_, "intensity_ratio", v);
}

// The library takes arrays of channel pointers, here one channel each. False means there is no
// effect or the library returned a nonzero status.
bool NvEffect::run(const float* in, float* out, unsigned samples) {
    if (!effect_ || !run_) return false;
    const float* ins[1] = {in};
    float* outs[1] = {out};
    return run_(effect_, ins, outs, samples, 1) == 0;
}

Result<NvEffect> nvafx_load_in(std::span<const fs::path> folders, std::string_view effect, std::string_view model,
                               float intensity) {
    const auto sdk = find_nvafx_sdk_in(folders, model);
    if (!sdk) return fail("NVIDIA Audio Effects SDK / {}.trtpkg not found", model);

    // The library's own RUNPATH decides where its dependencies come from.
    void* lib = ::dlopen(sdk->library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        (void)::dlerror();
        return fail("failed to load {}", sdk->library.string());
    }
    NvEffect fx;
    fx.library_ = lib;  // from here on, dropping fx unloads it

    using CreateFn = int (*)(const char*, void**);
    using SetStringFn = int (*)(void*, const char*, const char*);
    using SetU32Fn = int (*)(void*, const char*, unsigned);
    using LoadFn = int (*)(void*);
    void* syms[7] = {};
    static constexpr const char* names[7] = {"NvAFX_CreateEffect", "NvAFX_DestroyEffect", "NvAFX_SetString",
                                             "NvAFX_SetU32",       "NvAFX_SetFloat",      "NvAFX_Load",
                                             "NvAFX_Run"};
    for (int i = 0; i < 7; ++i) {
        syms[i] = ::dlsym(lib, names[i]);
        // Returning here unloads the library through fx; no effect exists yet, so nothing is
        // destroyed.
        if (!syms[i]) return fail("missing symbol {} in {}", names[i], kNvafxLibraryName);
    }
    auto create = reinterpret_cast<CreateFn>(syms[0]);
    fx.destroy_ = reinterpret_cast<NvEffect::DestroyFn>(syms[1]);
    auto set_string = reinterpret_cast<SetStringFn>(syms[2]);
    auto set_u32 = reinterpret_cast<SetU32Fn>(syms[3]);
    fx.set_float_ = reinterpret_cast<NvEffect::SetFloatFn>(syms[4]);
    auto load = reinterpret_cast<LoadFn>(syms[5]);
    fx.run_ = reinterpret_cast<NvEffect::RunFn>(syms[6]);

    // c_str() would end at an embedded null and select a different, shorter name.
    if (effect.find('\0') != std::string_view::npos) return fail("invalid effect selector");
    const std::string selector(effect);
    void* handle = nullptr;
    const int created = create(selector.c_str(), &handle);
    // A zero status with a null handle is a failure too.
    if (created != 0 || !handle) return fail("NvAFX_CreateEffect({}) returned {}", effect, created);
    fx.effect_ = handle;

    // On this system a path is its bytes; the library opens it as given.
    const std::string model_path = sdk->model.native();
    if (model_path.find('\0') != std::string::npos) return fail("invalid model path");
    if (int st = set_string(handle, "model_path", model_path.c_str()); st != 0)
        return fail("NvAFX_SetString(model_path) returned {}", st);
    // Intensity is held to 0..1, so 1.7 becomes 1. The results of the four parameter calls below
    // are ignored; only the model path and the load can stop the setup.
    const float t = std::clamp(intensity, 0.0f, 1.0f);
    (void)set_u32(handle, "sample_rate", 48000);
    (void)set_u32(handle, "input_sample_rate", 48000);
    (void)set_u32(handle, "num_channels", 1);
    (void)fx.set_float_(handle, "intensity_ratio", t);
    if (int st = load(handle); st != 0) return fail("NvAFX_Load returned {}", st);
    // Records the clamped value that was sent, not the one the caller asked for.
    fx.last_intensity = t;
    return fx;
}

Result<NvEffect> nvafx_load(std::string_view effect, std::string_view model, float intensity) {
    const auto folders = nvafx_default_folders();
    return nvafx_load_in(folders, effect, model, intensity);
}

}  // namespace ombrix
