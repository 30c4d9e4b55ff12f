// The platform SHA-256 (OpenSSL on POSIX, BCrypt on Windows), checked against the standard's
// test vectors.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    struct Case {
        std::string data;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(si::platform::sha256_hex(c.data), c.digest) << c.data.size() << " bytes";
        si::platform::Sha256 hash;
        for (std::size_t at = 0, piece = 1; at < c.data.size(); at += piece, piece = piece * 3 + 1)
            hash.update(c.data.data() + at, std::min(piece, c.data.size() - at));
        EXPECT_EQ(hash.hex_digest(), c.digest) << c.data.size() << " bytes in pieces";
    }
}

TEST(Sha256, TakesNothingAfterItsDigest) {
    si::platform::Sha256 hash;
    hash.update("abc", 3);
    hash.hex_digest();
    EXPECT_THROW(hash.update("d", 1), si::platform::HashError);
    EXPECT_THROW(hash.hex_digest(), si::platform::HashError);
}

}  // namespace
