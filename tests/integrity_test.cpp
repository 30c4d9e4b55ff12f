#include "jobs/integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace si {
namespace {

namespace fs = std::filesystem;

TEST(PublisherCheck, ComparesExactlyAfterTrimming) {
    struct Case {
        const char* expected;
        const char* actual;
        const char* failure;  // nullptr: they match
    } cases[] = {
        {"Example Corp.", "Example Corp.", nullptr},
        {"  Example Corp.\t", "Example Corp. \n", nullptr},
        {"Example Corp.", "Example Corp",
         "signed by \"Example Corp\", not by the expected "
         "publisher \"Example Corp.\""},
        {"Example Corp.", "example corp.", "not by the expected publisher"},
        {"Example  Corp.", "Example Corp.", "not by the expected publisher"},
        {"Example Corp.", "",
         "the installer's signer has no common name, but the catalogue "
         "expects the publisher \"Example Corp.\""},
    };
    for (const auto& c : cases) {
        if (c.failure == nullptr) {
            EXPECT_NO_THROW(check_publisher(c.expected, c.actual)) << c.actual;
            continue;
        }
        try {
            check_publisher(c.expected, c.actual);
            ADD_FAILURE() << "\"" << c.actual << "\" passed for \"" << c.expected << "\"";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
        }
    }
}

TEST(PinsRecord, IsHiddenBesideItsFileAndReplacedWhole) {
    test::TempDir dir;
    const fs::path file = dir.path() / "tool.exe";
    EXPECT_EQ(pins_path(file), dir.path() / ".tool.exe.pins");
    EXPECT_FALSE(read_pins(file));

    record_pins(file, Pins{"First \"Quoted\" Publisher\n"});
    ASSERT_TRUE(read_pins(file));
    EXPECT_EQ(read_pins(file)->publisher, "First \"Quoted\" Publisher");
    record_pins(file, Pins{"Second"});
    EXPECT_EQ(read_pins(file)->publisher, "Second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    record_pins(file, std::nullopt);
    EXPECT_FALSE(fs::exists(pins_path(file)));
    EXPECT_NO_THROW(remove_pins(file));  // nothing to remove
}

// A record that cannot be put into place fails, leaving neither a temporary file nor a
// changed record behind.
TEST(PinsRecord, ARecordThatCannotBeSavedLeavesNothingOfItself) {
    test::TempDir dir;
    const fs::path file = dir.path() / "tool.exe";
    fs::create_directory(pins_path(file));
    std::ofstream(pins_path(file) / "inside") << "x";
    EXPECT_THROW(record_pins(file, Pins{"Example Corp."}), std::runtime_error);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir.path()))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".tool.exe.pins"});
    EXPECT_TRUE(fs::exists(pins_path(file) / "inside"));

    EXPECT_THROW(record_pins(dir.path() / "missing" / "tool.exe", Pins{"Example Corp."}),
                 std::runtime_error);
}

TEST(PinsRecord, ARecordThatMakesNoSenseIsRefused) {
    test::TempDir dir;
    const fs::path file = dir.path() / "tool.msi";
    for (const char* text :
         {"", "not json", "[]", "{}", R"({"publisher": ["x"]})", R"({"publisher": "  "})"}) {
        std::ofstream(pins_path(file), std::ios::binary | std::ios::trunc) << text;
        EXPECT_THROW(read_pins(file), std::runtime_error) << text;
    }
    fs::remove(pins_path(file));
    fs::create_directory(pins_path(file));
    EXPECT_THROW(read_pins(file), std::runtime_error);
}

}  // namespace
}  // namespace si
