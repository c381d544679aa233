/*
 * Feeds the noise suppressor a scripted model through the function pointers of NsBackend. One
 * shared record, fake_dfn(), holds both the failures a test asks for and the log of what happened.
 * Loading notes the archive's first byte there, and creating a runtime takes its tag from that
 * note, so a load must come before its create. Call fake_backend() first, since it wipes the
 * record, then set the flags.
 */
#pragma once
// A DeepFilterNet runtime stand-in for the model-choice tests: it records loads, starts and
// releases, halves the signal and reports a chosen local SNR.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/ns/ns.hpp"

namespace ombrix::test {

struct FakeDfn {
    std::vector<std::string> events;
    bool fail_load_fast = false;
    bool fail_load_best = false;
    bool fail_hop = false;
    bool fail_create = false;
    // snr and delay are read at each call, so changing them also affects a runtime already
    // started.
    float snr = 4.0f;
    int delay = 1440;
    int live = 0;
    dfn3::RuntimeParams last_params;
    char current = '?';
};

inline FakeDfn& fake_dfn() {
    static FakeDfn f;
    return f;
}

inline const std::uint8_t kFastArchive[] = {'F'};
inline const std::uint8_t kBestArchive[] = {'B'};

class FakeRuntime final : public dfn3::Runtime {
public:
    explicit FakeRuntime(char which) : which_(which) { ++fake_dfn().live; }
    // Writes to whichever record is current: a runtime outliving the next fake_backend() logs its
    // drop there and lowers a count that had restarted at 0.
    ~FakeRuntime() override {
        --fake_dfn().live;
        fake_dfn().events.push_back(fmt::format("drop {}", which_));
    }
    void set_atten_lim(float db) override { fake_dfn().events.push_back(fmt::format("atten {}", db)); }
    void set_post_filter_beta(float b) override { fake_dfn().events.push_back(fmt::format("beta {}", b)); }
    Result<float> process_hop(std::span<const float> in, std::span<float> out) override {
        if (fake_dfn().fail_hop) {
            for (float& v : out) v = 99.0f;  // garbage the caller must not keep
            return fail("hop failed");
        }
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = 0.5f * in[i];
        return fake_dfn().snr;
    }
    int hop_size() const override { return 480; }
    int delay_samples() const override { return fake_dfn().delay; }

private:
    char which_;
};

inline Result<std::shared_ptr<const dfn3::Model>> fake_load(std::span<const std::uint8_t> a) {
    auto& f = fake_dfn();
    f.current = a.empty() ? '?' : char(a[0]);
    // Logged before the failure check, so the tests can count failed attempts as well.
    f.events.push_back(fmt::format("load {}", f.current));
    if ((f.current == 'F' && f.fail_load_fast) || (f.current == 'B' && f.fail_load_best))
        return fail_with(Error("no such model").with_context("reading DeepFilterNet model"));
    // A null model is enough, because fake_create() ignores it.
    return std::shared_ptr<const dfn3::Model>();
}

inline Result<std::unique_ptr<dfn3::Runtime>> fake_create(std::shared_ptr<const dfn3::Model>,
                                                          const dfn3::RuntimeParams& p) {
    // Kept even when creation fails.
    fake_dfn().last_params = p;
    if (fake_dfn().fail_create) return fail("no device");
    return std::unique_ptr<dfn3::Runtime>(new FakeRuntime(fake_dfn().current));
}

inline NsBackend fake_backend(std::vector<std::filesystem::path> nvafx_folders = {}) {
    fake_dfn() = FakeDfn{};
    NsBackend b;
    b.load_model = &fake_load;
    b.create_runtime = &fake_create;
    b.fast_archive = [] { return std::span<const std::uint8_t>(kFastArchive); };
    b.best_archive = [] { return std::span<const std::uint8_t>(kBestArchive); };
    b.nvafx_folders = std::move(nvafx_folders);
    return b;
}

}  // namespace ombrix::test
