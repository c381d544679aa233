#pragma once
// Builds SDK-shaped folders in a private temporary folder and reaches into the fake effects
// library the binding loads from there.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "engine/ns/nvafx.hpp"

namespace ombrix::test {

namespace fs = std::filesystem;

class FakeSdk {
public:
    FakeSdk() {
        std::string tmpl = (fs::temp_directory_path() / "ombrix-nvafx-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~FakeSdk() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    FakeSdk(const FakeSdk&) = delete;
    FakeSdk& operator=(const FakeSdk&) = delete;

    const fs::path& root() const { return root_; }

    // A folder `name` with the fake library (unless lib is empty) and empty model files.
    fs::path folder(const std::string& name, const char* lib, std::initializer_list<std::string> models) {
        fs::path dir = root_ / name;
        fs::create_directories(dir / "models");
        fs::permissions(dir, fs::perms(0755));
        if (lib) {
            fs::copy_file(lib, dir / kNvafxLibraryName, fs::copy_options::overwrite_existing);
            fs::permissions(dir / kNvafxLibraryName, fs::perms(0755));
        }
        for (const auto& m : models) std::ofstream(dir / "models" / m) << "model";
        return dir;
    }

private:
    fs::path root_;
};

// The control side of a fake library file; holding it keeps the library's state alive.
class FakeLib {
public:
    explicit FakeLib(const fs::path& lib) : h_(::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        EXPECT_NE(h_, nullptr) << ::dlerror();
        if (h_) {
            log_ = reinterpret_cast<const char* (*)()>(::dlsym(h_, "fake_nvafx_log"));
            live_ = reinterpret_cast<int (*)()>(::dlsym(h_, "fake_nvafx_live"));
            reset_ = reinterpret_cast<void (*)(int, int, int, int)>(::dlsym(h_, "fake_nvafx_reset"));
            reset();
        }
    }
    ~FakeLib() {
        if (h_) ::dlclose(h_);
    }
    FakeLib(const FakeLib&) = delete;
    FakeLib& operator=(const FakeLib&) = delete;

    void reset(int create = 0, int set_string = 0, int load = 0, int run = 0) { reset_(create, set_string, load, run); }
    std::string log() const { return log_(); }
    int live() const { return live_(); }

private:
    void* h_;
    const char* (*log_)() = nullptr;
    int (*live_)() = nullptr;
    void (*reset_)(int, int, int, int) = nullptr;
};

inline bool library_loaded(const fs::path& lib) {
    void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

}  // namespace ombrix::test
