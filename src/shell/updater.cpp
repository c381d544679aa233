/*
 * Checks for a newer program version and installs it, with curl as the transport. A check fetches
 * latest.json and its signature, verifies the signature over the raw text, and only then parses it
 * and compares versions. An install downloads into a private folder while hashing, compares the
 * digest with the manifest's, and starts the file through its descriptor. Both run on detached
 * threads and report through the shared state, whose mutex guards the current step; the busy
 * states keep a second job from starting.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/thread.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/process.hpp"

#ifndef OMBRIX_UPDATE_BASE_DEFAULT
#define OMBRIX_UPDATE_BASE_DEFAULT ""
#endif
#ifndef OMBRIX_UPDATE_PUBLIC_KEY
#define OMBRIX_UPDATE_PUBLIC_KEY ""
#endif

extern char** environ;

namespace ombrix {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kManifestCap = 64 * 1024;
constexpr std::size_t kSignatureCap = 4 * 1024;

// The code means something only after a normal exit; otherwise the signal number is shown.
std::string exit_text(const process::ExitStatus& st) {
    if (st.exited) return fmt::format("exit code: {}", st.code);
    return fmt::format("signal: {}", st.signal);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Strict base64 (white space ignored, padding optional).
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // Six bits come in per character and a byte leaves once eight are there. For "TQ==", T is 19
    // and Q is 16, so acc is 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 that gives 77,
    // the letter M.
    std::vector<unsigned char> out;
    std::uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (is_space(c)) continue;
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') {
            padding = true;
            continue;
        } else return std::nullopt;
        // Once a padding sign was seen, more data makes the text invalid.
        if (padding) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    // Six bits left over mean a lone last character, which cannot make a byte. Two or four are the
    // normal remainder of a shorter last group and are dropped.
    if (bits >= 6) return std::nullopt;
    return out;
}

// "host[:port]" of an https address, lower-cased (user information included, so such an
// address never matches the server's); nothing for any other address.
std::optional<std::string> https_authority(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() || !iequals_ascii(url.substr(0, scheme.size()), scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    if (auth.empty()) return std::nullopt;
    return ascii_lower(auth);
}

// The status counts only when both optionals are empty, so readers test start_error first, then
// refused, then the status.
struct Fetch {
    std::optional<std::string> start_error;  // curl could not be started
    std::optional<Error> refused;            // the sink stopped the transfer
    process::ExitStatus status;
};

// curl on one address, with https only (redirects included) and an argument vector. What it
// writes to its standard output goes to `sink` as it arrives; the sink counts and may refuse.
Fetch fetch(const UpdaterConfig& cfg, const std::string& url, std::chrono::seconds limit,
            const std::function<Status(std::span<const char>)>& sink) {
    Fetch f;
    process::Options opt;
    opt.out = process::Stdio::Pipe;
    // curl's own messages are discarded, so its exit status is all that tells why a transfer
    // failed.
    opt.err = process::Stdio::Null;
    // -q first: no curlrc may add options of its own (such as turning certificate checks off).
    auto child = process::spawn({cfg.curl, "-q", "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--max-time",
                                 std::to_string(limit.count()), "--", url},
                                opt);
    if (!child) {
        f.start_error = child.error().describe();
        return f;
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = child->out().read_some(buf);
        if (!n) {
            // A failed read from the pipe is reported in the same way as a refusal by the sink.
            f.refused = n.error();
            break;
        }
        if (*n == 0) break;
        if (auto st = sink(std::span<const char>(buf.data(), *n)); !st) {
            f.refused = st.error();
            break;
        }
    }
    // Nobody reads the pipe any more, so curl could block on a full one; it is ended here instead
    // of waited for.
    if (f.refused) {
        (void)child->terminate(std::chrono::milliseconds(500));
        return f;
    }
    auto st = child->wait();
    if (!st) f.start_error = st.error().describe();
    else f.status = *st;
    return f;
}

// A small text fetched whole, up to `cap` bytes.
std::expected<std::string, Fetch> fetch_text(const UpdaterConfig& cfg, const std::string& url, std::size_t cap) {
    std::string text;
    Fetch f = fetch(cfg, url, cfg.check_limit, [&](std::span<const char> d) -> Status {
        // Tested before appending, so the text never grows past the cap. With a cap of 4096, 4000
        // bytes held and 200 arriving, the transfer is refused.
        if (text.size() + d.size() > cap) return fail("larger than {} bytes", cap);
        text.append(d.data(), d.size());
        return {};
    });
    // A transfer that broke off may have left part of the text behind; it is dropped with the
    // error.
    if (f.start_error || f.refused || !f.status.success()) return std::unexpected(std::move(f));
    return text;
}

// The caller gives two wordings: one for a transfer that was stopped on this side, one for curl
// ending with a failure status.
std::string fetch_failure(const Fetch& f, std::string_view started_text, std::string_view status_text) {
    if (f.start_error) return fmt::format("curl failed: {}", *f.start_error);
    if (f.refused) return fmt::format("{}: {}", started_text, f.refused->describe());
    return fmt::format("{} ({})", status_text, exit_text(f.status));
}

// Both jobs call this before they touch the network.
Status check_base(const UpdaterConfig& cfg) {
    if (!https_authority(cfg.base)) return fail("Update server address must use https: \"{}\"", cfg.base);
    if (cfg.public_key.empty()) return fail("This build has no update signing key");
    return {};
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A failure at any step stays in ok and makes finish return an empty string, which the caller must
// treat as a mismatch. The context is freed by the destructor, so an object must not be copied,
// and finish ends the hash, so it is called once.
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void update(std::span<const char> d) { ok = ok && EVP_DigestUpdate(ctx, d.data(), d.size()) == 1; }
    std::string finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok || EVP_DigestFinal_ex(ctx, md, &n) != 1) return {};
        return hex(std::span<const unsigned char>(md, n));
    }
};

// The private download folder and the installer in it; removed again unless kept.
struct Download {
    // Each field is set once its resource exists, so an early return removes just what was made so
    // far.
    fs::path folder, file;
    int fd = -1;
    bool keep = false;
    ~Download() {
        if (fd >= 0) ::close(fd);
        if (keep) return;
        // The file goes first, because rmdir removes only an empty folder.
        if (!file.empty()) ::unlink(file.c_str());
        if (!folder.empty()) ::rmdir(folder.c_str());
    }
};

Status write_all(int fd, std::span<const char> d) {
    while (!d.empty()) {
        // A write may take fewer bytes than offered, so the loop goes on with the rest; an
        // interrupted one is repeated.
        const ssize_t n = ::write(fd, d.data(), d.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("{}", std::strerror(errno));
        }
        d = d.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Starts the program behind `fd` (no shell, no path lookup), in a session of its own, and does
// not wait for it. A grandchild runs it, so it is reaped by the system and leaves no zombie.
Status launch_from_descriptor(int fd, const std::string& name) {
    // Carries the errno of a failed start back to the caller. A successful exec closes the write
    // end by itself, so end of file without data means that the program runs.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail("{}", std::strerror(errno));
    // Built before the fork, since allocating memory in the child of a threaded program can
    // deadlock.
    std::vector<char> arg0(name.begin(), name.end());
    arg0.push_back('\0');
    char* argv[] = {arg0.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail("{}", std::strerror(e));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        ::setsid();
        const pid_t runner = ::fork();
        // The middle process leaves at once, so the caller's wait is short and the runner passes
        // to the system.
        if (runner > 0) ::_exit(0);
        if (runner < 0) {
            const int e = errno;
            [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        // An ignored signal and a blocked signal mask both survive exec, so the installer would
        // otherwise inherit them from this process.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nothing of ours leaks into the installer but the file itself, which stays open so a
        // script's interpreter can read it through /dev/fd.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::fcntl(fd, F_SETFD, 0);
        // The kernel refuses to execute a file that is open for writing anywhere, and a child
        // forked by another thread may hold such a copy until its own exec. Twenty tries with 20
        // ms between them wait about 0.4 s; any other error ends the loop at once.
        for (int tries = 0; tries < 20; ++tries) {
            ::fexecve(fd, argv, environ);
            if (errno != ETXTBSY) break;
            const timespec pause{0, 20'000'000};
            ::nanosleep(&pause, nullptr);
        }
        const int e = errno;
        [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // This reaps the middle process, not the installer.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    ssize_t n;
    // Blocks until the runner has executed or exited. The caller's own write end had to be closed
    // first, or end of file would never come.
    do n = ::read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof child_errno) return fail("{}", std::strerror(child_errno));
    // No errno arrived, yet the middle process did not end normally with 0, so the start cannot be
    // reported as done.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the launcher ended early");
    return {};
}

// Takes a whole UpdateState or one of its alternatives. The value is ready before the lock is
// taken, so the lock covers just the assignment.
template <class S>
void store(const std::shared_ptr<SharedUpdateState>& state, S value) {
    std::lock_guard lk(state->mu);
    state->state = std::move(value);
}

// Launched counts as busy too: once an installer was started, neither a check nor another install
// begins.
bool busy(const UpdateState& s) {
    return std::holds_alternative<update_state::Checking>(s) || std::holds_alternative<update_state::Installing>(s) ||
           std::holds_alternative<update_state::Launched>(s);
}

}  // namespace

UpdaterConfig updater_config_default() {
    UpdaterConfig c;
    const char* env = std::getenv("OMBRIX_UPDATE_BASE");
    c.base = env && *env ? env : OMBRIX_UPDATE_BASE_DEFAULT;
    while (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
    c.public_key = OMBRIX_UPDATE_PUBLIC_KEY;
    return c;
}

std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    // Suffixes do not take part in the comparison, so "1.4.0-rc1" reads the same as "1.4.0".
    text = text.substr(0, text.find_first_of("-+"));
    std::array<std::uint32_t, 3> out{0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
        // The number must fill the whole piece, so "2x", an empty piece as in "1..2" and a value
        // beyond 32 bits all make the version unreadable.
        if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
        if (dot == std::string_view::npos) break;  // the rest are 0
        text.remove_prefix(dot + 1);
    }
    return out;
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text, std::string_view base) {
    // With exceptions turned off, broken JSON comes back as a discarded value.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("Manifest is not valid JSON"));
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        // A value of the wrong type counts as absent: fatal for version and sha256, while url and
        // notes fall back to a default.
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    UpdateManifest m;
    auto version = field("version");
    if (!version) return std::unexpected(std::string("Manifest missing version"));
    auto sha = field("sha256");
    if (!sha) return std::unexpected(std::string("Manifest missing sha256"));
    m.version = std::move(*version);
    // The computed digest is lower-case hex and the two are compared as plain text.
    m.sha256 = ascii_lower(*sha);
    m.url = field("url").value_or(fmt::format("{}/download/{}", base, kInstallerName));
    m.notes = field("notes").value_or("");
    // A negative, fractional or quoted size is ignored; the install reads a size of 0 as none
    // stated.
    if (auto it = j.find("size"); it != j.end() && it->is_number_unsigned()) m.size = it->get<std::uint64_t>();
    return m;
}

std::string installer_launch_error(std::string_view error) { return fmt::format("Failed to launch installer: {}", error); }

Status verify_update_signature(std::string_view message, std::string_view signature_base64,
                               std::string_view public_key_base64) {
    auto key = base64_decode(public_key_base64);
    if (!key || key->size() != 32) return fail("The built-in update key is not an Ed25519 key");
    auto sig = base64_decode(signature_base64);
    if (!sig || sig->size() != 64) return fail("Manifest signature is not valid");
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message is passed in a single
    // call. It must be the exact bytes received, since even reformatted JSON would fail.
    const bool ok = pk && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
                    EVP_DigestVerify(ctx, sig->data(), sig->size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Both free functions accept null, so a failed allocation needs no branch of its own.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    if (!ok) return fail("Manifest signature is not valid");
    return {};
}

Status check_update_address(std::string_view url, std::string_view base) {
    // curl would take a leading dash for an option.
    if (!url.empty() && url.front() == '-') return fail("Download address is not valid: \"{}\"", url);
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return fail("Download address is not valid: \"{}\"", url);
    auto auth = https_authority(url);
    if (!auth) return fail("Download address must use https: \"{}\"", url);
    if (auth != https_authority(base)) return fail("Download address is not on the update server: \"{}\"", url);
    return {};
}

UpdateState run_update_check(const UpdaterConfig& cfg) {
    using update_state::Failed;
    if (auto st = check_base(cfg); !st) return Failed{st.error().describe()};
    const std::string address = cfg.base + "/latest.json";
    auto manifest_text = fetch_text(cfg, address, kManifestCap);
    if (!manifest_text) return Failed{fetch_failure(manifest_text.error(), "Manifest refused", "HTTP check failed")};
    auto signature = fetch_text(cfg, address + ".sig", kSignatureCap);
    if (!signature)
        return Failed{fetch_failure(signature.error(), "Manifest signature refused", "Manifest signature missing")};
    // Nothing in the manifest is used before its signature holds.
    if (auto st = verify_update_signature(*manifest_text, *signature, cfg.public_key); !st)
        return Failed{st.error().describe()};
    auto manifest = parse_update_manifest(*manifest_text, cfg.base);
    if (!manifest) return Failed{manifest.error()};
    if (auto st = check_update_address(manifest->url, cfg.base); !st) return Failed{st.error().describe()};
    const auto theirs = parse_version(manifest->version);
    if (!theirs) return Failed{fmt::format("Manifest version is not readable: \"{}\"", manifest->version)};
    const auto ours = parse_version(cfg.own_version);
    if (!ours) return Failed{fmt::format("The program's version is not readable: \"{}\"", cfg.own_version)};
    // Arrays compare part by part from the left, so 1.10.0 is newer than 1.9.5. An equal or older
    // version counts as up to date.
    if (*theirs > *ours) return update_state::Available{std::move(*manifest)};
    return update_state::UpToDate{};
}

UpdateState run_update_install(const UpdaterConfig& cfg, const UpdateManifest& m) {
    using update_state::Failed;
    if (auto st = check_base(cfg); !st) return Failed{st.error().describe()};
    // Checked again here because the manifest arrives as an argument.
    if (auto st = check_update_address(m.url, cfg.base); !st) return Failed{st.error().describe()};

    // Declared before any resource is made, so every failing return below cleans up through its
    // destructor.
    Download dl;
    {
        const fs::path root = cfg.temp_root.empty() ? paths::temp_dir() : cfg.temp_root;
        // mkdtemp writes the random letters into this very string, so it has to be a modifiable
        // copy.
        std::string templ = (root / "ombrix-update-XXXXXX").string();
        if (!::mkdtemp(templ.data()))  // a random name, mode 0700
            return Failed{fmt::format("Download failed: {}: {}", templ, std::strerror(errno))};
        dl.folder = templ;
    }
    dl.file = dl.folder / std::string(kInstallerName);
    // O_EXCL makes the open fail if the name already exists, and the mode lets the owner execute
    // the file later.
    dl.fd = ::open(dl.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (dl.fd < 0) return Failed{fmt::format("Download failed: {}: {}", dl.file.string(), std::strerror(errno))};

    // The smaller of the stated size and the configured limit applies: 50 MB stated under a limit
    // of 200 MB stops the transfer just past 50 MB. Without a stated size the limit alone counts.
    const std::uint64_t cap = m.size > 0 ? std::min(m.size, cfg.max_installer_bytes) : cfg.max_installer_bytes;
    std::uint64_t got = 0;
    Sha256 sha;
    Fetch f = fetch(cfg, m.url, cfg.download_limit, [&](std::span<const char> d) -> Status {
        // Counted before writing, so no byte beyond the cap reaches the disk.
        got += d.size();
        if (got > cap) {
            if (m.size > 0 && m.size <= cfg.max_installer_bytes)
                return fail("Download larger than the manifest's size ({} bytes)", m.size);
            return fail("Download larger than the limit of {} bytes", cfg.max_installer_bytes);
        }
        // Hashing the bytes as they arrive saves reading the file back.
        sha.update(d);
        return context(write_all(dl.fd, d), "writing " + dl.file.string());
    });
    if (f.start_error) return Failed{fmt::format("Download failed: {}", *f.start_error)};
    if (f.refused) return Failed{f.refused->describe()};
    if (!f.status.success()) return Failed{fmt::format("Download error ({})", exit_text(f.status))};
    const std::string digest = sha.finish();
    // An empty digest means that hashing itself failed, and it must not pass as a match. A
    // download that came out too short also ends here.
    if (digest.empty() || digest != m.sha256) return Failed{"Installer SHA-256 verification failed"};

    // A descriptor still open for writing cannot be executed; the read-only one must be the
    // very file that was written and hashed.
    struct stat written {};
    if (::fstat(dl.fd, &written) != 0 || ::close(dl.fd) != 0) {
        dl.fd = -1;
        return Failed{installer_launch_error(std::strerror(errno))};
    }
    dl.fd = ::open(dl.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat reopened {};
    if (dl.fd < 0 || ::fstat(dl.fd, &reopened) != 0) return Failed{installer_launch_error(std::strerror(errno))};
    // Device and inode together identify a file, and the size must equal the bytes counted during
    // the download.
    if (reopened.st_dev != written.st_dev || reopened.st_ino != written.st_ino ||
        std::uint64_t(reopened.st_size) != got)
        return Failed{installer_launch_error("the downloaded file was replaced")};
    if (auto st = launch_from_descriptor(dl.fd, std::string(kInstallerName)); !st)
        return Failed{installer_launch_error(st.error().describe())};
    // The destructor still closes this process's descriptor; just the removal is skipped.
    dl.keep = true;  // the installer runs from it
    return update_state::Launched{dl.file};
}

void spawn_update_check(const std::shared_ptr<SharedUpdateState>& state) {
    if (!state) return;
    {
        std::lock_guard lk(state->mu);
        if (busy(state->state)) return;
        // Testing and claiming happen under one lock, so two callers cannot both start a job. The
        // claim also precedes the thread, or a quick result could be overwritten by Checking.
        state->state = update_state::Checking{};
    }
    // The thread shares ownership of the state and may outlive the caller. It reads the config
    // without the mutex, so the config must not change while a job can run.
    auto t = NamedThread::spawn("ombrix-update-check", [state] { store(state, run_update_check(state->config)); });
    // No thread will report a result, so the claim is replaced here; left at Checking, the state
    // would block every later job.
    if (!t) return store(state, update_state::Failed{fmt::format("Could not start the update check: {}", t.error().describe())});
    t->detach();
}

void spawn_update_install(const std::shared_ptr<SharedUpdateState>& state, UpdateManifest manifest) {
    if (!state) return;
    {
        std::lock_guard lk(state->mu);
        if (busy(state->state)) return;
        // The version is copied out before the manifest moves into the thread below.
        state->state = update_state::Installing{manifest.version};
    }
    auto t = NamedThread::spawn("ombrix-update-dl", [state, m = std::move(manifest)] {
        store(state, run_update_install(state->config, m));
    });
    if (!t) return store(state, update_state::Failed{fmt::format("Could not start the download: {}", t.error().describe())});
    t->detach();
}

UpdateState update_state_snapshot(const std::shared_ptr<SharedUpdateState>& state) {
    if (!state) return update_state::Idle{};
    std::lock_guard lk(state->mu);
    // The copy is made while the lock is held, so the caller can read it freely while a job goes
    // on.
    return state->state;
}

}  // namespace ombrix
