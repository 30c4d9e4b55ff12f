#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace si::platform {

// Thrown when the system's hash facility fails (it cannot be loaded, say).
class HashError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A SHA-256 computed piece by piece, as data arrives: the platform's own implementation
// (BCrypt on Windows, OpenSSL's libcrypto elsewhere). Throws HashError.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything passed to update() so far, as 64 lower-case hex digits. Ends
    // the computation: the object takes no more data afterwards.
    std::string hex_digest();

  private:
    // The platform's part: the 32 bytes of the digest, once.
    std::array<unsigned char, 32> finish();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The SHA-256 of `data`, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace si::platform
