// SHA-256 through OpenSSL's EVP interface.

#include "platform/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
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

std::array<unsigned char, 32> Sha256::finish() {
    if (impl_->finished)
        throw HashError("SHA-256: the digest was already taken");
    impl_->finished = true;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->context.get(), digest.data(), &length) != 1 || length != 32)
        throw HashError("OpenSSL could not compute a SHA-256");
    std::array<unsigned char, 32> result{};
    std::copy_n(digest.begin(), result.size(), result.begin());
    return result;
}

}  // namespace si::platform
