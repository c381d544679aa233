/*
 * Builds an engine host whose pipeline, clock and device lists are steered by the test. The rig
 * and the closures in EngineServices share the same control objects, so a change by the test is
 * seen at the host's next call. In PipelineControl one mutex and one condition variable link the
 * test with the threads that start and destroy runs: the fake announces a step, then waits while
 * the test holds it. A hold stays until it is cleared through set, which also wakes the waiting
 * thread.
 */
#pragma once
// A pipeline for the host's tests: a start and a teardown that a test can hold, a clock that
// moves only when told, and device lists a test can change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/thread.hpp"
#include "app/engine_host.hpp"

namespace ombrix::test {

using namespace std::chrono_literals;

// The time is kept behind a shared pointer, so copies of the clock move together and the function
// given to the host stays valid without the clock object.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
    void advance(std::chrono::milliseconds d) { ns->fetch_add(std::chrono::nanoseconds(d).count()); }
    std::function<Instant()> fn() const {
        auto n = ns;
        return [n] { return Instant(std::chrono::nanoseconds(n->load())); };
    }
};

// mu guards the fields, which the fake changes on whatever thread starts or destroys a run. Tests
// should go through set and wait_for, or take the lock themselves.
struct PipelineControl {
    std::mutex mu;
    std::condition_variable cv;
    bool hold_start = false;
    bool hold_teardown = false;
    // Set at the start of a teardown and not cleared by the fake, so a test that waits for a
    // second teardown has to reset it first.
    bool teardown_begun = false;
    int starts = 0;
    int teardowns = 0;
    std::chrono::milliseconds teardown_time{0};  // how long each teardown takes
    int live = 0;      // engines started and not yet torn down
    // The highest value live has reached. More than 1 means that two engines overlapped.
    int max_live = 0;
    std::string teardown_thread;
    std::optional<std::string> fail_text;  // the next starts fail with it
    std::optional<std::string> error_at_start;  // put into the new engine's status
    std::vector<EngineConfig> configs;
    SharedStatus last_status;
    bool with_recorder = false;             // a real recorder, its taps put here for the test
    RecorderTap raw_tap, processed_tap;
    std::optional<RecorderControl> recorder;  // a stand-in recorder for every start

    // Changes fields under the lock and then wakes all waiters. The mutex is not recursive, so fn
    // must not call set or wait_for itself.
    void set(auto fn) {
        {
            std::lock_guard lk(mu);
            fn(*this);
        }
        cv.notify_all();
    }
    // The predicate runs with mu held and is tried again after each notification. The result is
    // false if it still does not hold when the time is up.
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds d = 10s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, d, [&] { return pred(*this); });
    }
};

// Destroying the run is the teardown, so its destructor does the reporting and the waiting.
struct FakeRun final : PipelineRun {
    std::shared_ptr<PipelineControl> ctl;
    std::optional<RecorderHandle> rec;
    ~FakeRun() override {
        {
            // teardown_begun is announced before the wait, so a test can tell that a held teardown
            // has been reached. The wait gives up the lock meanwhile.
            std::unique_lock lk(ctl->mu);
            ctl->teardown_begun = true;
            ctl->cv.notify_all();
            ctl->cv.wait(lk, [&] { return !ctl->hold_teardown; });
        }
        // The lock is not held during the sleep, so a test can look at the control while a slow
        // teardown is under way.
        std::this_thread::sleep_for(ctl->teardown_time);
        // The recorder handle goes before the counts change: whoever sees teardowns rise knows
        // that it is already gone.
        rec.reset();
        std::lock_guard lk(ctl->mu);
        ctl->live -= 1;
        ctl->teardowns += 1;
        ctl->teardown_thread = current_thread_name();
        ctl->cv.notify_all();
    }
};

// The returned function counts the start and stores its configuration before it waits, so a test
// can inspect both while the start is held. Failed starts are counted too.
inline PipelineStartFn fake_pipeline(std::shared_ptr<PipelineControl> ctl) {
    return [ctl](EngineConfig cfg, SharedParams) -> Result<std::unique_ptr<PipelineRun>> {
        std::unique_lock lk(ctl->mu);
        ctl->starts += 1;
        ctl->configs.push_back(std::move(cfg));
        ctl->cv.notify_all();
        ctl->cv.wait(lk, [&] { return !ctl->hold_start; });
        // Checked after the hold, so a test can still decide on a failure while the start waits.
        // The text is passed as an argument, which keeps braces in it from being read as a format.
        if (ctl->fail_text) return fail("{}", *ctl->fail_text);
        auto run = std::make_unique<FakeRun>();
        run->ctl = ctl;
        ctl->live += 1;
        ctl->max_live = std::max(ctl->max_live, ctl->live);
        run->info.in_name = "USB Mic";
        run->info.out_name = "CABLE Input";
        run->info.out_desc = "2 ch, 48000 Hz, F32, buffer Default";
        run->status = std::make_shared<EngineStatus>();
        if (ctl->error_at_start) run->status->set_error(*ctl->error_at_start);
        ctl->last_status = run->status;
        if (ctl->with_recorder) {
            auto rec = start_recorder();
            if (!rec) return fail_with(rec.error());
            run->recorder = rec->control();
            // The test gets the taps to feed, while the run keeps the handle and ends the recorder
            // with itself.
            ctl->raw_tap = std::move(rec->raw_tap);
            ctl->processed_tap = std::move(rec->processed_tap);
            run->rec.emplace(std::move(*rec));
        } else if (ctl->recorder) {
            run->recorder = *ctl->recorder;
        } else {
            run->recorder.take_running = std::make_shared<std::atomic<bool>>(false);
        }
        return std::unique_ptr<PipelineRun>(std::move(run));
    };
}

// Copies share one list, one lock and one call counter, so a copy inside a service closure can
// change what the host sees.
struct Lists {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<DeviceLists> lists = std::make_shared<DeviceLists>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    void set(DeviceLists l) {
        std::lock_guard lk(*mu);
        *lists = std::move(l);
    }
    std::function<DeviceLists()> fn() const {
        auto m = mu;
        auto l = lists;
        auto c = calls;
        // Returns a copy made under the lock, so a list set meanwhile on another thread cannot be
        // seen half changed.
        return [m, l, c] {
            c->fetch_add(1);
            std::lock_guard lk(*m);
            return *l;
        };
    }
};

// A host on fake parts with the usual devices chosen.
struct HostRig {
    ManualClock clock;
    std::shared_ptr<PipelineControl> ctl = std::make_shared<PipelineControl>();
    Lists lists;
    EngineHost host;

    HostRig() {
        lists.set(DeviceLists{{"USB Mic"}, {"Headphones", "CABLE Input"}, {"JACK"}});
        EngineServices sv;
        sv.now = clock.fn();
        sv.start_pipeline = fake_pipeline(ctl);
        sv.list_devices = lists.fn();
        Settings s;
        s.input_mode = InputMode::Standard;
        s.input_device = "USB Mic";
        s.output_device = "CABLE Input";
        s.monitor_device = "";
        s.asio_device = "JACK";
        host = engine_host_new(std::move(s), std::move(sv));
        // The lists are put in directly, without the device choice, so the empty monitor is not
        // filled in. This listing already counts in calls.
        host.device_lists = lists.fn()();
    }

    // Frames until the state leaves Starting (the owner thread runs in real time).
    bool pump_until_not_starting(std::chrono::milliseconds d = 10s) {
        // The limit uses the real clock, since the host's manual clock stands still unless a test
        // moves it.
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::holds_alternative<engine_state::Starting>(host.engine_state)) {
            if (std::chrono::steady_clock::now() > until) return false;
            supervise_engine(host);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // False on a timeout and also when the start ended in another state, such as Failed.
    bool start_running() {
        restart_engine(host);
        return pump_until_not_starting() && engine_running(host);
    }

    int starts() {
        std::lock_guard lk(ctl->mu);
        return ctl->starts;
    }
    // Points into the host's current state, so it is good only until that state changes. Null
    // means the engine has not failed.
    const std::string* failed_text() const {
        auto* f = std::get_if<engine_state::Failed>(&host.engine_state);
        return f ? &f->message : nullptr;
    }
};

}  // namespace ombrix::test
