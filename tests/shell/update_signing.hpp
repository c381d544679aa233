#pragma once
// The tests' own update key pair (a fixed seed) and manifest signing, through OpenSSL.
#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

namespace ombrix::test {

inline std::string base64(const unsigned char* p, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

struct TestKey {
    EVP_PKEY* key = nullptr;
    TestKey() : TestKey(7) {}
    explicit TestKey(unsigned char seed_byte) {
        std::array<unsigned char, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(seed_byte + 13 * i);
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    }
    ~TestKey() { EVP_PKEY_free(key); }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    std::string public_base64() const {
        unsigned char pub[32];
        std::size_t n = sizeof pub;
        EVP_PKEY_get_raw_public_key(key, pub, &n);
        return base64(pub, n);
    }
    std::string sign(std::string_view message) const {
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return base64(sig, n) + "\n";
    }
};

}  // namespace ombrix::test
