// What both platforms' SHA-256 share: the digest as text.

#include "platform/sha256.h"

namespace si::platform {

std::string Sha256::hex_digest() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : finish()) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_digest();
}

}  // namespace si::platform
