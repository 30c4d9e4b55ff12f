#pragma once

// Reads through a hold at offsets before, inside and past the end of the file, the same on
// every platform.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_hold.h"

namespace si::test {

// The content that expect_reads_at_any_offset() expects the held file to have.
inline const std::string file_hold_content = "0123456789";

inline void expect_reads_at_any_offset(const platform::FileHold& hold) {
    EXPECT_EQ(hold.size(), file_hold_content.size());
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::string expected;
    };
    for (const Case& c : {Case{0, 4, "0123"}, Case{6, 10, "6789"}, Case{10, 4, ""},
                          Case{1000, 4, ""}, Case{3, 0, ""}}) {
        std::string buffer(c.size, '?');
        buffer.resize(hold.read_at(c.offset, buffer.data(), buffer.size()));
        EXPECT_EQ(buffer, c.expected) << "offset " << c.offset;
    }
}

}  // namespace si::test
