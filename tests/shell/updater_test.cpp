// The updater's pure parts: versions, the manifest, the address rule, the signature check, and
// the state rules of starting a check or an install.
#include <gtest/gtest.h>

#include "shell/updater.hpp"
#include "shell/update_signing.hpp"

using namespace ombrix;

TEST(UpdaterVersion, ReadsAndComparesLikeTheReleaseNumbers) {
    using V = std::array<std::uint32_t, 3>;
    const std::vector<std::pair<std::string, std::optional<V>>> table = {
        {"0.2.16", V{0, 2, 16}}, {" v0.3 ", V{0, 3, 0}}, {"1", V{1, 0, 0}},  {"vV1.2", V{1, 2, 0}},
        {"v1.3.0-beta", V{1, 3, 0}}, {"1.2.3+build", V{1, 2, 3}}, {"1.2.3.4", V{1, 2, 3}}, {"1..2", std::nullopt},
        {"1.x", std::nullopt}, {"", std::nullopt}, {"latest", std::nullopt}, {"1.2.", std::nullopt},
        {"4294967296", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& [text, want] : table) EXPECT_EQ(parse_version(text), want) << text;
    EXPECT_EQ(parse_version("1.2"), parse_version("1.2.0"));
    EXPECT_LT(*parse_version("0.2.16"), *parse_version("0.2.17"));
    EXPECT_LT(*parse_version("0.2.16"), *parse_version("0.10"));
}

TEST(UpdaterManifest, FieldsDefaultsAndRefusals) {
    const std::string base = "https://up.example";
    auto m = parse_update_manifest(R"({"version":"0.3.0","sha256":"ABCDEF","size":1234,"notes":"Line\nTwo"})", base);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.3.0");
    EXPECT_EQ(m->sha256, "abcdef") << "upper-case digests match the lower-case one computed";
    EXPECT_EQ(m->url, "https://up.example/download/ombrix-setup");
    EXPECT_EQ(m->notes, "Line\nTwo");
    EXPECT_EQ(m->size, 1234u);

    // A key that also stands inside another value or a nested object is not read there.
    m = parse_update_manifest(R"({"notes":"\"version\": \"9.9\"","x":{"sha256":"00"},"version":"1","sha256":"aa","size":-5})", base);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1");
    EXPECT_EQ(m->sha256, "aa");
    EXPECT_EQ(m->size, 0u);

    EXPECT_EQ(parse_update_manifest(R"({"sha256":"aa"})", base).error(), "Manifest missing version");
    EXPECT_EQ(parse_update_manifest(R"({"version":1,"sha256":"aa"})", base).error(), "Manifest missing version");
    EXPECT_EQ(parse_update_manifest(R"({"version":"1"})", base).error(), "Manifest missing sha256");
    EXPECT_EQ(parse_update_manifest("version: 1", base).error(), "Manifest is not valid JSON");
}

TEST(UpdaterAddress, OnlyHttpsOnTheUpdateServer) {
    const std::string base = "https://127.0.0.1:8443";
    for (const char* ok : {"https://127.0.0.1:8443/download/ombrix-setup", "HTTPS://127.0.0.1:8443/x?y=1"})
        EXPECT_TRUE(check_update_address(ok, base)) << ok;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"http://127.0.0.1:8443/x", "must use https"},
        {"ftp://127.0.0.1:8443/x", "must use https"},
        {"https://localhost:8443/x", "not on the update server"},
        {"https://127.0.0.1:9443/x", "not on the update server"},
        {"https://127.0.0.1:8443@evil.example/x", "not on the update server"},
        {"-o/tmp/x https://127.0.0.1:8443/x", "not valid"},
        {"--config=/tmp/x", "not valid"},
        {"https://127.0.0.1:8443/a b", "not valid"},
        {"", "must use https"},
    };
    for (const auto& [url, why] : refused) {
        auto st = check_update_address(url, base);
        ASSERT_FALSE(st) << url;
        EXPECT_NE(st.error().describe().find(why), std::string::npos) << url << ": " << st.error().describe();
    }
}

TEST(UpdaterSignature, BindsTheExactBytesToTheKey) {
    test::TestKey key, other(99);
    const std::string manifest = R"({"version":"0.3.0","sha256":"aa"})";
    const std::string sig = key.sign(manifest);
    EXPECT_TRUE(verify_update_signature(manifest, sig, key.public_base64()));
    std::string changed = manifest;
    changed[13] = '4';
    EXPECT_FALSE(verify_update_signature(changed, sig, key.public_base64()));
    EXPECT_FALSE(verify_update_signature(manifest + " ", sig, key.public_base64()));
    EXPECT_FALSE(verify_update_signature(manifest, sig, other.public_base64()));
    EXPECT_FALSE(verify_update_signature(manifest, "", key.public_base64()));
    EXPECT_FALSE(verify_update_signature(manifest, "not base64!", key.public_base64()));
    EXPECT_FALSE(verify_update_signature(manifest, sig.substr(0, 40), key.public_base64()));
    auto st = verify_update_signature(manifest, sig, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().describe(), "The built-in update key is not an Ed25519 key");
}

TEST(UpdaterState, ChecksAndInstallsExcludeEachOther) {
    auto state = std::make_shared<SharedUpdateState>();
    state->config.base = "https://127.0.0.1:1";
    state->config.public_key = test::TestKey().public_base64();
    const std::vector<UpdateState> busy = {update_state::Checking{}, update_state::Installing{"0.3"},
                                           update_state::Launched{"/x"}};
    for (const auto& s : busy) {
        {
            std::lock_guard lk(state->mu);
            state->state = s;
        }
        spawn_update_check(state);
        spawn_update_install(state, UpdateManifest{"0.4", "aa", "https://127.0.0.1:1/x", "", 0});
        EXPECT_EQ(update_state_snapshot(state).index(), s.index());
    }
    EXPECT_TRUE(std::holds_alternative<update_state::Idle>(update_state_snapshot(nullptr)));
}

TEST(UpdaterState, NoKeyOrAPlainServerAddressFailsVisibly) {
    UpdaterConfig cfg;
    cfg.base = "https://127.0.0.1:1";
    cfg.public_key.clear();
    auto s = run_update_check(cfg);
    ASSERT_TRUE(std::holds_alternative<update_state::Failed>(s));
    EXPECT_EQ(std::get<update_state::Failed>(s).text, "This build has no update signing key");

    cfg.public_key = test::TestKey().public_base64();
    cfg.base = "http://127.0.0.1:1";
    s = run_update_check(cfg);
    ASSERT_TRUE(std::holds_alternative<update_state::Failed>(s));
    EXPECT_EQ(std::get<update_state::Failed>(s).text, "Update server address must use https: \"http://127.0.0.1:1\"");

    // A missing curl is a visible failure too.
    cfg.base = "https://127.0.0.1:1";
    cfg.curl = "/nonexistent/curl";
    s = run_update_check(cfg);
    ASSERT_TRUE(std::holds_alternative<update_state::Failed>(s));
    EXPECT_EQ(std::get<update_state::Failed>(s).text.rfind("curl failed: ", 0), 0u) << std::get<update_state::Failed>(s).text;
}

TEST(UpdaterState, TheEnvironmentOverridesTheServer) {
    ::setenv("OMBRIX_UPDATE_BASE", "https://127.0.0.1:4443/", 1);
    EXPECT_EQ(updater_config_default().base, "https://127.0.0.1:4443");
    ::unsetenv("OMBRIX_UPDATE_BASE");
    EXPECT_EQ(updater_config_default().base.rfind("https://", 0), 0u);
}
