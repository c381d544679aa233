// A stand-in for the vendor's effects library, loaded by the tests through the real binding.
// It scales the block by the intensity, and the tests steer its statuses and read its log
// through the two fake_nvafx_* functions.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The object behind the opaque handle. Intensity starts at -1, so a run before any intensity was
// set comes out inverted rather than unchanged, and a forgotten setting shows in the output.
struct Effect {
    std::string name;
    float intensity = -1.0f;
};

std::string g_log;
// Effects created minus effects destroyed. fake_nvafx_reset() leaves it alone, so an effect leaked
// before a reset still shows.
int g_live = 0;
int g_create_status = 0;
int g_set_string_status = 0;
int g_load_status = 0;
int g_run_status = 0;

void note(const std::string& s) {
    g_log += s;
    g_log += '\n';
}

}  // namespace

extern "C" {

// Points into g_log's own buffer: the next noted call or reset can invalidate it, so a caller
// copies the text at once.
__attribute__((visibility("default"))) const char* fake_nvafx_log() { return g_log.c_str(); }
__attribute__((visibility("default"))) int fake_nvafx_live() { return g_live; }
__attribute__((visibility("default"))) void fake_nvafx_reset(int create, int set_string, int load, int run) {
    g_log.clear();
    g_create_status = create;
    g_set_string_status = set_string;
    g_load_status = load;
    g_run_status = run;
}

__attribute__((visibility("default"))) int NvAFX_CreateEffect(const char* selector, void** handle) {
    // Logged before the status check, so a refused creation is in the log too; it leaves *handle
    // and g_live untouched.
    note(std::string("create ") + selector);
    if (g_create_status != 0) return g_create_status;
    *handle = new Effect{selector};
    ++g_live;
    return 0;
}

__attribute__((visibility("default"))) int NvAFX_DestroyEffect(void* handle) {
    note("destroy");
    delete static_cast<Effect*>(handle);
    --g_live;
    return 0;
}

__attribute__((visibility("default"))) int NvAFX_SetString(void*, const char* name, const char* value) {
    note(std::string("string ") + name + " " + value);
    return g_set_string_status;
}

__attribute__((visibility("default"))) int NvAFX_SetU32(void*, const char* name, unsigned value) {
    char v[16];
    std::snprintf(v, sizeof v, "%u", value);
    note(std::string("u32 ") + name + " " + v);
    return 0;
}

__attribute__((visibility("default"))) int NvAFX_SetFloat(void* handle, const char* name, float value) {
    char v[32];
    std::snprintf(v, sizeof v, "%f", double(value));
    note(std::string("float ") + name + " " + v);
    // Other names are logged and otherwise ignored. Setting 0.5 logs "float intensity_ratio
    // 0.500000" and halves later runs.
    if (std::strcmp(name, "intensity_ratio") == 0) static_cast<Effect*>(handle)->intensity = value;
    return 0;
}

__attribute__((visibility("default"))) int NvAFX_Load(void*) {
    note("load");
    return g_load_status;
}

#ifndef FAKE_NVAFX_NO_RUN
__attribute__((visibility("default"))) int NvAFX_Run(void* handle, const float** in, float** out, unsigned samples,
                                                     unsigned channels) {
    // A failing run leaves out as it was. Runs are not logged, so the log does not grow with the
    // blocks.
    if (g_run_status != 0) return g_run_status;
    const float k = static_cast<Effect*>(handle)->intensity;
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned i = 0; i < samples; ++i) out[c][i] = in[c][i] * k;
    return 0;
}
#endif
}
