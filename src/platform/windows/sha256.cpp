// SHA-256 through the system's CNG primitives (BCrypt).

#include "platform/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <array>
#include <cstdio>
#include <limits>

namespace si::platform {

namespace {

constexpr DWORD digest_size = 32;

[[noreturn]] void fail(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw HashError(std::string("BCrypt could not ") + what + " (status " + code + ")");
}

}  // namespace

struct Sha256::Impl {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool finished = false;

    ~Impl() {
        if (hash != nullptr)
            BCryptDestroyHash(hash);
        if (algorithm != nullptr)
            BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    NTSTATUS status =
        BCryptOpenAlgorithmProvider(&impl_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status))
        fail("open its SHA-256 provider", status);
    // With no object buffer given, BCrypt allocates the hash state itself.
    status = BCryptCreateHash(impl_->algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status))
        fail("start a SHA-256 computation", status);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (impl_->finished)
        throw HashError("SHA-256: data after the digest");
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(
            size < std::numeric_limits<ULONG>::max() ? size : std::numeric_limits<ULONG>::max());
        const NTSTATUS status = BCryptHashData(impl_->hash, bytes, piece, 0);
        if (!BCRYPT_SUCCESS(status))
            fail("compute a SHA-256", status);
        bytes += piece;
        size -= piece;
    }
}

std::array<unsigned char, 32> Sha256::finish() {
    if (impl_->finished)
        throw HashError("SHA-256: the digest was already taken");
    impl_->finished = true;
    std::array<unsigned char, 32> digest{};
    const NTSTATUS status = BCryptFinishHash(impl_->hash, digest.data(), digest_size, 0);
    if (!BCRYPT_SUCCESS(status))
        fail("compute a SHA-256", status);
    return digest;
}

}  // namespace si::platform
