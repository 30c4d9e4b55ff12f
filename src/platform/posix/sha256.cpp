// SHA-256 through OpenSSL's EVP interface.

#include "platform/sha256.h"

#include <openssl/evp.h>

#include <array>

namespace si::platform {

namespace {

struct ContextFreer {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, ContextFreer> context;
    bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->context.reset(EVP_MD_CTX_new());
    if (!impl_->context || EVP_DigestInit_ex(impl_->context.get(), EVP_sha256(), nullptr) != 1)
        throw HashError("OpenSSL could not start a SHA-256 computation");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (impl_->finished)
        throw HashError("SHA-256: data after the digest");
    if (size != 0 && EVP_DigestUpdate(impl_->context.get(), data, size) != 1)
        throw HashError("OpenSSL could not compute a SHA-256");
}

std::string Sha256::hex_digest() {
    if (impl_->finished)
        throw HashError("SHA-256: the digest was already taken");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    impl_->finished = true;
    if (EVP_DigestFinal_ex(impl_->context.get(), digest.data(), &length) != 1 || length != 32)
        throw HashError("OpenSSL could not compute a SHA-256");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_digest();
}

}  // namespace si::platform
