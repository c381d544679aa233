/*
 * Gives tests a connect function whose hosts all lead to one shared fake host, and the means to
 * see what is still alive afterwards. The connector keeps a copy of the FakeAudio, but its members
 * are shared pointers, so the test can add devices, arrange refusals and read counts while an
 * engine uses them. Opened streams come back wrapped, and the wrapper holds the count up until it
 * is destroyed. Leftover threads are found separately, through Linux's /proc.
 */
#pragma once
// The pipeline's view of fake devices: a FakeHost behind the connect call, with every stream it
// hands out counted while it exists and, on request, refusing to start on one device.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/shared/fake_host.hpp"

namespace ombrix::test {

struct FakeAudio {
    std::shared_ptr<audio::FakeHost> fake = std::make_shared<audio::FakeHost>();
    std::shared_ptr<std::atomic<int>> open_streams = std::make_shared<std::atomic<int>>(0);
    // Compared with the device name when a stream is opened, so set it before the start; a stream
    // that is already open keeps the answer it got then.
    std::shared_ptr<std::string> refuse_start_on = std::make_shared<std::string>();

    class CountedStream final : public audio::Stream {
    public:
        CountedStream(std::unique_ptr<audio::Stream> s, std::shared_ptr<std::atomic<int>> n, bool refuse)
            : s_(std::move(s)), n_(std::move(n)), refuse_(refuse) {
            n_->fetch_add(1);
        }
        ~CountedStream() override {
            // The inner stream goes first, so a count of zero means that the wrapped streams are
            // really gone. Left to the member destructors, it would outlive the decrement.
            s_.reset();
            n_->fetch_sub(1);
        }
        Status start() override {
            // Opening has already succeeded by now, which lets a test reach the failure of a start
            // with streams open. The inner stream is never started.
            if (refuse_) return fail("the device is busy");
            return s_->start();
        }
        const audio::StreamConfig& config() const override { return s_->config(); }
        const std::string& device_name() const override { return s_->device_name(); }

    private:
        std::unique_ptr<audio::Stream> s_;
        std::shared_ptr<std::atomic<int>> n_;
        bool refuse_;
    };

    // Only declared here because it holds a FakeAudio by value, which needs the complete type.
    class Ref;

    // The usual three: headphones, a microphone and the cable.
    static FakeAudio standard() {
        FakeAudio a;
        a.fake->add_device({.name = "Headphones", .dir = audio::Direction::Output});
        a.fake->add_device({.name = "USB Mic", .dir = audio::Direction::Input, .channels = 1});
        a.fake->add_device({.name = "CABLE Input", .dir = audio::Direction::Output});
        return a;
    }

    std::function<Result<std::unique_ptr<audio::AudioHost>>()> connector() const;
};

class FakeAudio::Ref final : public audio::AudioHost {
public:
    explicit Ref(const FakeAudio& a) : a_(a) {}
    Result<std::vector<audio::DeviceInfo>> devices(audio::Direction dir) override { return a_.fake->devices(dir); }
    Result<std::unique_ptr<audio::Stream>> open_output(std::string_view device, const audio::StreamConfig& cfg,
                                                       audio::OutputDataFn data, audio::StreamErrorFn error) override {
        return wrap(device, a_.fake->open_output(device, cfg, std::move(data), std::move(error)));
    }
    Result<std::unique_ptr<audio::Stream>> open_input(std::string_view device, const audio::StreamConfig& cfg,
                                                      audio::InputDataFn data, audio::StreamErrorFn error) override {
        return wrap(device, a_.fake->open_input(device, cfg, std::move(data), std::move(error)));
    }

private:
    Result<std::unique_ptr<audio::Stream>> wrap(std::string_view device, Result<std::unique_ptr<audio::Stream>> r) {
        // A failed open passes through with its error unchanged and is not counted.
        if (!r) return r;
        return std::unique_ptr<audio::Stream>(
            std::make_unique<CountedStream>(std::move(*r), a_.open_streams, *a_.refuse_start_on == device));
    }
    FakeAudio a_;
};


inline std::function<Result<std::unique_ptr<audio::AudioHost>>()> FakeAudio::connector() const {
    // The lambda captures this copy and not `this`, so it stays valid after the FakeAudio it came
    // from is gone.
    FakeAudio self = *this;
    return [self]() -> Result<std::unique_ptr<audio::AudioHost>> {
        return std::unique_ptr<audio::AudioHost>(std::make_unique<Ref>(self));
    };
}

// Threads of this process whose name starts with "ombrix-".
inline std::vector<std::string> engine_threads() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    // An unreadable directory gives an empty list, the same answer as no threads.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread can end between the directory read and this open. The name then stays empty and
        // fails the prefix test.
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        if (n.rfind("ombrix-", 0) == 0) names.push_back(n);
    }
    closedir(d);
    return names;
}

}  // namespace ombrix::test
