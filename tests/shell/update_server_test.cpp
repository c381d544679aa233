// The updater against a local HTTPS server (a self-signed certificate that curl trusts through
// CURL_CA_BUNDLE): a newer version is downloaded, verified and started, and every way of
// handing it something else is refused with its message, nothing started, no file left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ascii.hpp"
#include "platform/os/process.hpp"
#include "shell/update_signing.hpp"
#include "shell/updater.hpp"
#include "support/poll.hpp"

using namespace ombrix;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

class UpdateServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string t = (fs::temp_directory_path() / "ombrix-update-server-XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
        fs::create_directories(dir_ / "www" / "download");
        const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
        process::Options quiet;
        quiet.err = process::Stdio::Null;
        quiet.out = process::Stdio::Null;
        auto gen = process::spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                                  quiet);
        ASSERT_TRUE(gen) << gen.error().describe();
        auto st = gen->wait();
        ASSERT_TRUE(st && st->success()) << "openssl could not make the test certificate";
        ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);

        process::Options opt;
        opt.out = process::Stdio::Pipe;
        auto server = process::spawn({"/usr/bin/python3", OMBRIX_SOURCE_DIR "/tests/shell/update_server.py",
                                      (dir_ / "www").string(), cert, key},
                                     opt);
        ASSERT_TRUE(server) << server.error().describe();
        server_ = std::make_unique<process::Child>(std::move(*server));
        auto port = server_->out().read_line(32, 20s);
        ASSERT_TRUE(port && *port) << "the test server did not start";
        base_ = "https://127.0.0.1:" + **port;
        port_ = **port;
    }
    static void TearDownTestSuite() {
        if (server_) (void)server_->terminate(2s);
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void SetUp() override {
        ASSERT_TRUE(server_) << "no test server";
        root_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root_);
        marker_ = root_ / "installer-ran";
        ::setenv("OMBRIX_TEST_MARKER", marker_.c_str(), 1);
        cfg_.base = base_;
        cfg_.public_key = key_.public_base64();
        cfg_.temp_root = root_;
    }

    static fs::path www() { return dir_ / "www"; }

    // Publishes a manifest, signed unless told otherwise.
    void publish(const std::string& manifest, bool sign = true) {
        write_file(www() / "latest.json", manifest);
        fs::remove(www() / "latest.json.sig");
        if (sign) write_file(www() / "latest.json.sig", key_.sign(manifest));
    }
    static std::string manifest(std::string_view version, std::string_view sha, std::string_view url, std::uint64_t size) {
        return fmt::format(R"({{"version": "{}", "sha256": "{}", "url": "{}", "size": {}, "notes": "n"}})", version,
                           sha, url, size);
    }

    // The stand-in installer: leaves a marker naming how it was started.
    static std::string installer() { return "#!/bin/sh\necho \"started $#\" > \"$OMBRIX_TEST_MARKER\"\n"; }

    std::string failure(const UpdateState& s) {
        if (auto* f = std::get_if<update_state::Failed>(&s)) return f->text;
        return "not failed (state " + std::to_string(s.index()) + ")";
    }
    // Nothing of the download is left: the private folders are gone again.
    void expect_nothing_left() {
        for (auto& e : fs::directory_iterator(root_))
            EXPECT_EQ(e.path().filename().string().rfind("ombrix-update-", 0), std::string::npos)
                << "left behind: " << e.path();
    }

    static inline fs::path dir_;
    static inline std::unique_ptr<process::Child> server_;
    static inline std::string base_, port_;
    static inline test::TestKey key_;
    fs::path root_, marker_;
    UpdaterConfig cfg_;
};

}  // namespace

TEST_F(UpdateServer, NewerVersionIsDownloadedVerifiedAndStarted) {
    const std::string body = installer();
    write_file(www() / "download" / "ombrix-setup", body);
    // No url: the default address on the same server; an upper-case digest still matches.
    const std::string m = fmt::format(R"({{"version":"0.2.17","sha256":"{}","size":{}}})",
                                      ascii_upper(sha256_hex(body)), body.size());
    publish(m);

    auto state = std::make_shared<SharedUpdateState>();
    state->config = cfg_;
    spawn_update_check(state);
    ASSERT_TRUE(test::poll_until([&] { return !std::holds_alternative<update_state::Checking>(update_state_snapshot(state)); }));
    auto s = update_state_snapshot(state);
    ASSERT_TRUE(std::holds_alternative<update_state::Available>(s)) << failure(s);
    const UpdateManifest got = std::get<update_state::Available>(s).manifest;
    EXPECT_EQ(got.url, base_ + "/download/ombrix-setup");

    spawn_update_install(state, got);
    ASSERT_TRUE(test::poll_until([&] { return !std::holds_alternative<update_state::Installing>(update_state_snapshot(state)); }));
    s = update_state_snapshot(state);
    ASSERT_TRUE(std::holds_alternative<update_state::Launched>(s)) << failure(s);
    const fs::path file = std::get<update_state::Launched>(s).installer;
    EXPECT_TRUE(test::poll_until([&] { return fs::exists(marker_); }, 10s));
    EXPECT_EQ(read_file(marker_), "started 0\n") << "no shell, no arguments";
    EXPECT_EQ(file.filename(), "ombrix-setup");
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private folder";
    EXPECT_EQ(file.parent_path().parent_path(), root_);
    EXPECT_EQ(read_file(file), body);

    // Launched is final: no further check starts.
    spawn_update_check(state);
    EXPECT_TRUE(std::holds_alternative<update_state::Launched>(update_state_snapshot(state)));
}

TEST_F(UpdateServer, VersionsThatAreNotNewerOrNotReadable) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"0.2.16", ""}, {"0.2.15", ""}, {"v0.2.16-rc1", ""},
        {"latest", "Manifest version is not readable: \"latest\""},
    };
    for (const auto& [version, fails] : table) {
        publish(manifest(version, "aa", base_ + "/download/ombrix-setup", 0));
        auto s = run_update_check(cfg_);
        if (fails.empty()) EXPECT_TRUE(std::holds_alternative<update_state::UpToDate>(s)) << version << ": " << failure(s);
        else EXPECT_EQ(failure(s), fails) << version;
    }
    for (const char* v : {"0.2.17", "v0.3", "1"}) {
        publish(manifest(v, "aa", base_ + "/download/ombrix-setup", 0));
        EXPECT_TRUE(std::holds_alternative<update_state::Available>(run_update_check(cfg_))) << v;
    }
}

TEST_F(UpdateServer, ManifestsThatAreNotSignedOrPointElsewhereAreRefused) {
    const std::string good = manifest("0.3.0", "aa", base_ + "/download/ombrix-setup", 0);
    publish(good, false);
    EXPECT_EQ(failure(run_update_check(cfg_)), "Manifest signature missing (exit code: 22)");

    // Signed, then changed on the server.
    publish(good);
    write_file(www() / "latest.json", manifest("9.0.0", "aa", base_ + "/download/ombrix-setup", 0));
    EXPECT_EQ(failure(run_update_check(cfg_)), "Manifest signature is not valid");

    // Signed by another key.
    write_file(www() / "latest.json", good);
    write_file(www() / "latest.json.sig", test::TestKey(99).sign(good));
    EXPECT_EQ(failure(run_update_check(cfg_)), "Manifest signature is not valid");

    const std::string plain = "http://127.0.0.1:" + port_ + "/download/ombrix-setup";
    publish(manifest("0.3.0", "aa", plain, 0));
    EXPECT_EQ(failure(run_update_check(cfg_)), "Download address must use https: \"" + plain + "\"");
    const std::string other = "https://localhost:" + port_ + "/download/ombrix-setup";
    publish(manifest("0.3.0", "aa", other, 0));
    EXPECT_EQ(failure(run_update_check(cfg_)), "Download address is not on the update server: \"" + other + "\"");

    fs::remove(www() / "latest.json");
    EXPECT_EQ(failure(run_update_check(cfg_)), "HTTP check failed (exit code: 22)");
}

TEST_F(UpdateServer, DownloadsThatDoNotMatchAreRefusedAndRemoved) {
    const std::string body = installer();
    write_file(www() / "download" / "ombrix-setup", body);
    write_file(www() / "download" / "tampered", body + "echo extra\n");
    write_file(www() / "download" / "big", body + std::string(5000, '#'));
    const std::string garbage = "\x7f" "ELG not a program";
    write_file(www() / "download" / "garbage", garbage);
    const std::string dl = base_ + "/download/";
    struct Road {
        std::string what;
        UpdateManifest m;
        std::uint64_t cap;
        std::string text;
    };
    const std::vector<Road> roads = {
        {"tampered installer", {"0.3", sha256_hex(body), dl + "tampered", "", 0}, 1 << 20,
         "Installer SHA-256 verification failed"},
        {"wrong digest", {"0.3", sha256_hex("other"), dl + "ombrix-setup", "", 0}, 1 << 20,
         "Installer SHA-256 verification failed"},
        {"redirect to http", {"0.3", sha256_hex(body), base_ + "/redirect-http/download/ombrix-setup", "", 0}, 1 << 20,
         "Download error (exit code: 1)"},
        {"larger than its size, no length given", {"0.3", sha256_hex(body), base_ + "/chunked/download/big", "", body.size()},
         1 << 20, fmt::format("Download larger than the manifest's size ({} bytes)", body.size())},
        {"larger than the limit", {"0.3", sha256_hex(body), dl + "big", "", 0}, 2000,
         "Download larger than the limit of 2000 bytes"},
        {"not a program", {"0.3", sha256_hex(garbage), dl + "garbage", "", 0}, 1 << 20,
         "Failed to launch installer: Exec format error"},
        {"missing", {"0.3", sha256_hex(body), dl + "nothing", "", 0}, 1 << 20, "Download error (exit code: 22)"},
        {"plain http", {"0.3", sha256_hex(body), "http://127.0.0.1:" + port_ + "/download/ombrix-setup", "", 0}, 1 << 20,
         "Download address must use https: \"http://127.0.0.1:" + port_ + "/download/ombrix-setup\""},
        {"an option for curl", {"0.3", sha256_hex(body), "-o/tmp/x", "", 0}, 1 << 20,
         "Download address is not valid: \"-o/tmp/x\""},
    };
    for (const auto& r : roads) {
        UpdaterConfig cfg = cfg_;
        cfg.max_installer_bytes = r.cap;
        auto state = std::make_shared<SharedUpdateState>();
        state->config = cfg;
        spawn_update_install(state, r.m);
        ASSERT_TRUE(test::poll_until([&] { return !std::holds_alternative<update_state::Installing>(update_state_snapshot(state)); }));
        EXPECT_EQ(failure(update_state_snapshot(state)), r.text) << r.what;
        expect_nothing_left();
        // A new click starts a new check, not a new download.
        publish(manifest("0.2.16", "aa", dl + "ombrix-setup", 0));
        spawn_update_check(state);
        EXPECT_FALSE(std::holds_alternative<update_state::Installing>(update_state_snapshot(state))) << r.what;
        ASSERT_TRUE(test::poll_until([&] { return !std::holds_alternative<update_state::Checking>(update_state_snapshot(state)); }));
    }
    EXPECT_FALSE(fs::exists(marker_)) << "nothing refused was started";
}

TEST_F(UpdateServer, AUsersCurlSettingsCannotTurnTheCertificateCheckOff) {
    publish(manifest("0.3.0", "aa", base_ + "/download/ombrix-setup", 0));
    const std::string bundle = std::getenv("CURL_CA_BUNDLE");
    const char* home = std::getenv("HOME");
    const std::string old_home = home ? home : "";
    write_file(root_ / ".curlrc", "insecure\n");
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("CURL_CA_BUNDLE");
    const std::string text = failure(run_update_check(cfg_));
    ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
    ::setenv("HOME", old_home.c_str(), 1);
    EXPECT_EQ(text, "HTTP check failed (exit code: 60)") << "an untrusted certificate is refused";
}
