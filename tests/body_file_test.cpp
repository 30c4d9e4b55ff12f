#include "transfer/body_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.h"
#include "temp_dir.h"

namespace si {
namespace {

// Pieces of every size against the body's buffer (256 KiB), smaller and larger, filling it
// exactly or crossing its end: each byte reaches the file once, in order, and the hash sees
// the same bytes.
TEST(BodyFileTest, PiecesOfAnySizeReachTheFileInOrder) {
    constexpr std::size_t buffer = 256 * 1024;
    const std::vector<std::vector<std::size_t>> cases = {
        {1, buffer, 3},
        {buffer - 1, 1, buffer, buffer + 5},
        {2 * buffer + 7},
        {5, 3 * buffer, 17, buffer - 17, buffer - 1, 1},
    };
    for (const std::vector<std::size_t>& pieces : cases) {
        SCOPED_TRACE(testing::PrintToString(pieces));
        test::TempDir dir;
        const platform::Folder folder(dir.path());
        std::vector<char> scratch;
        BodyFile body(folder, "setup.exe", true, scratch);
        ASSERT_TRUE(body.start());
        std::string sent;
        for (const std::size_t size : pieces) {
            std::string piece;
            for (std::size_t i = 0; i < size; ++i)
                piece += static_cast<char>('a' + (sent.size() + i) % 23);
            ASSERT_TRUE(body.append(piece.data(), piece.size())) << body.failure();
            sent += piece;
        }
        ASSERT_TRUE(body.flush()) << body.failure();
        const ReceivedBody received = body.received("application/octet-stream");
        body.commit();
        EXPECT_EQ(received.size, sent.size());
        EXPECT_EQ(received.sha256, platform::sha256_hex(sent));
        EXPECT_TRUE(test::read_file(dir.path() / "setup.exe") == sent);
    }
}

}  // namespace
}  // namespace si
