// The client against the fake worker of this folder, installed in a temporary ai_voice folder.
#include "ai_voice/client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ai_voice/worker.hpp"
#include "common/alloc_counter.hpp"
#include "support/poll.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ombrix {
namespace {

struct FakeInstall {
    test::TempDir t;
    fs::path a = t.path / "ai_voice";
    fs::path trace = t.path / "trace.txt";

    explicit FakeInstall(const std::string& config) {
        fs::create_directories(a / ".venv" / "bin");
        fs::create_directories(a / "models" / "contentvec");
        std::ofstream(a / "models" / "rmvpe.pt") << "x";
        fs::copy_file(FAKE_RVC_WORKER, a / ".venv" / "bin" / "python");
        std::ofstream(a / "rvc_worker.py") << config << "\ntrace=" << trace.string() << "\n";
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream f(trace);
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

VoiceModel model(const std::string& name) {
    return VoiceModel{name, "/voices/" + name + ".pth", fs::path("/voices/" + name + ".index"), false};
}

RvcBlock ramp() {
    RvcBlock b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = float(i) / 1000.0f;
    return b;
}

// Feeds blocks as the processing thread would, every 2 ms, until one comes back converted.
bool feed_until_wet(RvcClient& c, float mix, RvcBlock& out, std::chrono::seconds limit = 5s) {
    const RvcBlock dry = ramp();
    return test::poll_until(
        [&] {
            out = dry;
            rvc_process_block(c, out, true, mix);
            std::this_thread::sleep_for(2ms);
            return out != dry;
        },
        limit);
}

bool status_is(const SharedRvcClient& c, const RvcStatus& want, std::chrono::seconds limit = 5s) {
    return test::poll_until([&] { return rvc_status_snapshot(c) == want; }, limit);
}

// A client of the fake install with alto loaded and converting.
SharedRvcClient converting(const FakeInstall& fake) {
    auto c = start_rvc_client_in(fake.a);
    load_voice_model(c, model("alto"));
    RvcBlock out;
    EXPECT_TRUE(feed_until_wet(*c, 1.0f, out));
    return c;
}

TEST(RvcClient, LoadThenConvertWithParamsOncePerChange) {
    FakeInstall fake("mode=echo\ngain=0.5\ntime_us=12400");
    auto c = start_rvc_client_in(fake.a);
    EXPECT_EQ(rvc_status_snapshot(c), RvcStatus{RvcIdle{}});
    load_voice_model(c, model("alto"));
    ASSERT_TRUE(status_is(c, RvcReady{"", "alto", 0.0f}));

    RvcBlock out;
    ASSERT_TRUE(feed_until_wet(*c, 1.0f, out));
    const RvcBlock dry = ramp();
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], dry[i] * 0.5f);
    ASSERT_TRUE(test::poll_until([&] {
        auto s = rvc_status_snapshot(c);
        return std::holds_alternative<RvcReady>(s) && std::get<RvcReady>(s).worker_ms > 12.0f;
    }));
    EXPECT_EQ(rvc_status_line(rvc_status_snapshot(c)).text, "READY · alto · 12ms");

    auto l = fake.lines();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], "START");
    EXPECT_EQ(l[2], "LOAD /voices/alto.pth");
    EXPECT_EQ(l[3], "/voices/alto.index");  // the load text's second line
    EXPECT_EQ(l[4], "PARAMS 0 0.5 140 0.33");
    EXPECT_EQ(fake.count("PARAMS"), 1u);  // unchanged values are not sent again

    c->pitch_st.store(-3.5f);
    const std::size_t audio_before = fake.count("AUDIO");
    ASSERT_TRUE(test::poll_until([&] { return fake.count("PARAMS") == 2; }));
    ASSERT_TRUE(feed_until_wet(*c, 1.0f, out));
    ASSERT_TRUE(test::poll_until([&] {
        feed_until_wet(*c, 1.0f, out);
        return fake.count("AUDIO") > audio_before + 3;
    }));
    EXPECT_EQ(fake.count("PARAMS"), 2u);
    EXPECT_EQ(fake.count("PARAMS -3.5 0.5 140 0.33"), 1u);

    c.reset();  // the release sends Quit and ends the worker
    EXPECT_EQ(fake.count("QUIT"), 1u);
}

// The processing thread's calls, with a worker converting behind them, allocate nothing.
TEST(RvcClient, ProcessingSideAllocatesNothing) {
    FakeInstall fake("mode=echo\ngain=0.5");
    auto c = start_rvc_client_in(fake.a);
    load_voice_model(c, model("alto"));
    ASSERT_TRUE(status_is(c, RvcReady{"", "alto", 0.0f}));
    int wet = 0;
    std::uint64_t allocations = 0;
    {
        alloc_counter::Scope scope;
        RvcBlock b;
        for (int i = 0; i < 300; ++i) {
            b = ramp();
            rvc_process_block(*c, b, true, 0.5f);
            if (b != ramp()) ++wet;
            std::this_thread::sleep_for(1ms);
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(wet, 100);
}

TEST(RvcClient, LoadFailureKeepsTheWorker) {
    FakeInstall fake("mode=loadfail\nmessage=cannot read alto.pth");
    auto c = start_rvc_client_in(fake.a);
    load_voice_model(c, model("alto"));
    ASSERT_TRUE(status_is(c, RvcError{"cannot read alto.pth"}));
    EXPECT_EQ(rvc_status_line(rvc_status_snapshot(c)).text, "ERR: cannot read alto.pth");
    EXPECT_FALSE(c->loaded.load());
    load_voice_model(c, model("bass"));
    ASSERT_TRUE(test::poll_until([&] { return fake.count("LOAD") == 2; }));
    EXPECT_EQ(fake.count("START"), 1u);
}

TEST(RvcClient, LoadAnsweredWithAnotherTypeIsAnError) {
    FakeInstall fake("mode=wrongtype");
    auto c = start_rvc_client_in(fake.a);
    load_voice_model(c, model("alto"));
    ASSERT_TRUE(test::poll_until([&] { return std::holds_alternative<RvcError>(rvc_status_snapshot(c)); }));
    EXPECT_EQ(std::get<RvcError>(rvc_status_snapshot(c)).text, "Worker answered the load with packet type 1");
    EXPECT_FALSE(c->loaded.load());
}

TEST(RvcClient, WorkerDeathGivesDryAudioAndAStatusAndTheNextLoadRestarts) {
    FakeInstall fake("mode=die\ndie_after=3\ngain=0.5");
    auto c = converting(fake);
    RvcBlock out;
    ASSERT_TRUE(test::poll_until([&] {
        out = ramp();
        rvc_process_block(*c, out, true, 1.0f);
        std::this_thread::sleep_for(2ms);
        return std::holds_alternative<RvcError>(rvc_status_snapshot(c));
    }));
    EXPECT_FALSE(c->loaded.load());
    EXPECT_EQ(rvc_status_snapshot(c),
              RvcStatus{RvcError{"Worker stopped during audio: worker closed its output"}});
    // Converted blocks still waiting are thrown away; the block passes as it is.
    for (int i = 0; i < 3; ++i) {
        out = ramp();
        rvc_process_block(*c, out, true, 1.0f);
        EXPECT_EQ(out, ramp());
    }
    load_voice_model(c, model("alto"));
    ASSERT_TRUE(test::poll_until([&] { return fake.count("START") == 2; }));
    ASSERT_TRUE(status_is(c, RvcReady{"", "alto", 0.0f}));
}

TEST(RvcClient, ErrorLinesOfTheWorkerBecomeTheStatus) {
    FakeInstall fake("mode=echo\ngain=0.5\nerrline=[RVC] ERR out of memory");
    auto c = converting(fake);
    ASSERT_TRUE(status_is(c, RvcError{"out of memory"}));
}

TEST(RvcClient, ReleaseEndsAHungWorkerQuickly) {
    FakeInstall fake("mode=hang");
    auto c = start_rvc_client_in(fake.a);
    load_voice_model(c, model("alto"));
    RvcBlock out;
    ASSERT_TRUE(status_is(c, RvcReady{"", "alto", 0.0f}));
    ASSERT_TRUE(test::poll_until([&] {
        out = ramp();
        rvc_process_block(*c, out, true, 1.0f);
        std::this_thread::sleep_for(2ms);
        return fake.count("AUDIO") == 1;
    }));
    // The worker ignores SIGTERM and stdin closing and never answers.
    const auto t0 = std::chrono::steady_clock::now();
    c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// What the quit watchdog does before it ends the process: the hung worker dies at once, and the
// client, whose read it ends, gives it up.
TEST(RvcClient, KillNowEndsAHungWorker) {
    FakeInstall fake("mode=hang");
    auto c = start_rvc_client_in(fake.a);
    load_voice_model(c, model("alto"));
    ASSERT_TRUE(status_is(c, RvcReady{"", "alto", 0.0f}));
    ASSERT_TRUE(test::poll_until([&] {
        RvcBlock out = ramp();
        rvc_process_block(*c, out, true, 1.0f);
        std::this_thread::sleep_for(2ms);
        return fake.count("AUDIO") == 1;
    }));
    rvc_kill_worker_now();
    ASSERT_TRUE(test::poll_until([&] { return std::holds_alternative<RvcError>(rvc_status_snapshot(c)); }, 2s));
    EXPECT_FALSE(c->loaded.load());
    rvc_kill_worker_now();  // no worker now: nothing to do
}

TEST(RvcClient, ReleaseWithoutAWorker) {
    FakeInstall fake("mode=echo");
    const auto t0 = std::chrono::steady_clock::now();
    auto c = start_rvc_client_in(fake.a);
    // From the start, a write to a worker that has died fails instead of ending the program.
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(fs::exists(fake.trace));
}

TEST(RvcClient, NotInstalled) {
    test::TempDir t;
    const fs::path a = t.path / "ai_voice";
    auto c = start_rvc_client_in(a);
    EXPECT_EQ(rvc_status_snapshot(c), RvcStatus{RvcNotInstalled{}});
    load_voice_model(c, model("alto"));
    EXPECT_EQ(rvc_status_snapshot(c), RvcStatus{RvcNotInstalled{}});
    EXPECT_EQ(rvc_status_line(rvc_status_snapshot(c)).text, "SETUP NEEDED");
    // After the set-up has put the engine files in place, the next look says idle.
    fs::create_directories(a / ".venv" / "bin");
    fs::create_directories(a / "models" / "contentvec");
    std::ofstream(a / ".venv" / "bin" / "python") << "x";
    std::ofstream(a / "rvc_worker.py") << "x";
    std::ofstream(a / "models" / "rmvpe.pt") << "x";
    EXPECT_EQ(rvc_status_snapshot(c), RvcStatus{RvcIdle{}});
}

TEST(RvcClient, SpawnWithoutScriptSetsNotInstalled) {
    test::TempDir t;
    const fs::path a = t.path / "ai_voice";
    fs::create_directories(a / ".venv" / "bin");
    std::ofstream(a / ".venv" / "bin" / "python") << "x";
    auto status = std::make_shared<RvcStatusCell>(RvcIdle{});
    EXPECT_FALSE(spawn_rvc_worker(status, a));
    EXPECT_EQ(status->get(), RvcStatus{RvcNotInstalled{}});
    // An interpreter that is there but cannot run: the start failure is the status.
    std::ofstream(a / "rvc_worker.py") << "x";
    EXPECT_FALSE(spawn_rvc_worker(status, a));
    ASSERT_TRUE(std::holds_alternative<RvcError>(status->get()));
    EXPECT_EQ(std::get<RvcError>(status->get()).text.rfind("Failed to start RVC worker: ", 0), 0u);
}

TEST(RvcLog, ErrorPrefix) {
    struct Case {
        std::string line;
        RvcStatus want;
    };
    const Case cases[] = {
        {"[RVC] ERR model gone", RvcError{"model gone"}},
        {"[RVC] ERR ", RvcError{""}},
        {"[RVC] ERR", RvcIdle{}},
        {"[RVC] loading", RvcIdle{}},
        {"x[RVC] ERR y", RvcIdle{}},
    };
    for (const auto& c : cases) {
        RvcStatusCell s(RvcIdle{});
        rvc_log_line(c.line, s);
        EXPECT_EQ(s.get(), c.want) << c.line;
    }
}

// The log thread on a pipe: a last line without a line feed counts (its carriage return
// dropped), and a line that is not text is skipped without ending the thread.
TEST(RvcLog, ThreadReadsEveryLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto status = std::make_shared<RvcStatusCell>(RvcIdle{});
    std::thread t(rvc_log_thread, process::Pipe(fds[0]), status);
    const std::string text = "loading\r\nbad \xff byte\n[RVC] ERR first\r\n[RVC] ERR last\r";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    ::close(fds[1]);
    t.join();
    EXPECT_EQ(status->get(), RvcStatus{RvcError{"last"}});
}

TEST(RvcStatusText, Forms) {
    EXPECT_EQ(rvc_status_line(RvcIdle{}).text, "IDLE");
    EXPECT_EQ(rvc_status_line(RvcLoading{"alto"}).text, "LOADING alto...");
    EXPECT_EQ(rvc_status_line(RvcReady{"", "alto", 0.1f}).text, "READY · alto");
    EXPECT_EQ(rvc_status_line(RvcReady{"", "alto", 12.4f}).text, "READY · alto · 12ms");
    EXPECT_EQ(rvc_status_line(RvcError{"x"}).text, "ERR: x");
    EXPECT_EQ(rvc_status_line(RvcError{"x"}).tone, RvcStatusTone::Accent);
}

// The processing thread's side: the mix table, and what passes when nothing is converted.
TEST(RvcProcessBlock, Mix) {
    RvcClient c;
    c.loaded.store(true);
    const RvcBlock dry = ramp();
    RvcBlock wet;
    wet.fill(1.0f);
    struct Case {
        float mix;
        float want0;  // the result at sample 0 (dry 0) and at sample 100 (dry 0.1)
        float want100;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 1.0f},   {0.9995f, 1.0f, 1.0f}, {2.0f, 1.0f, 1.0f},  {0.5f, 0.5f, 0.55f},
        {0.0005f, 0.0f, 0.1f}, {0.0f, 0.0f, 0.1f},    {-1.0f, 0.0f, 0.1f}, {NAN, 0.0f, 0.1f},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.audio_out.try_push(wet));
        RvcBlock b = dry;
        rvc_process_block(c, b, true, k.mix);
        EXPECT_FLOAT_EQ(b[0], k.want0) << k.mix;
        EXPECT_FLOAT_EQ(b[100], k.want100) << k.mix;
        RvcBlock sent;
        ASSERT_TRUE(c.audio_in.try_pop(sent));
        EXPECT_EQ(sent, dry);
    }
    // No converted block waiting: the block passes unchanged, not silence.
    RvcBlock b = dry;
    rvc_process_block(c, b, true, 1.0f);
    EXPECT_EQ(b, dry);
}

TEST(RvcProcessBlock, QueuesNeverBlock) {
    RvcClient c;
    c.loaded.store(true);
    RvcBlock b = ramp();
    for (int i = 0; i < 70; ++i) rvc_process_block(c, b, true, 1.0f);  // nobody drains audio_in
    int waiting = 0;
    RvcBlock x;
    while (c.audio_in.try_pop(x)) ++waiting;
    EXPECT_EQ(waiting, 64);
    // While nothing is loaded, leftovers of an earlier model never reach the output.
    c.loaded.store(false);
    ASSERT_TRUE(c.audio_out.try_push(RvcBlock{}));
    b = ramp();
    rvc_process_block(c, b, true, 1.0f);
    EXPECT_EQ(b, ramp());
    EXPECT_FALSE(c.audio_out.try_pop(x));
    EXPECT_FALSE(c.audio_in.try_pop(x));
}

}  // namespace
}  // namespace ombrix
