#include "transfer/integrity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "platform/system.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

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

// A folder with files in it, and the records of what they must prove.
class PinsRecord : public testing::Test {
  protected:
    fs::path add(const std::string& name, const std::string& content = "MZ program") {
        std::ofstream(dir.path() / name, std::ios::binary | std::ios::trunc) << content;
        return dir.path() / name;
    }
    // Records `pins` for the file `name` as it is now.
    void record(const std::string& name, const Pins& pins) {
        record_pins(platform::Folder(dir.path()), name,
                    {test::read_file(dir.path() / name).size(),
                     platform::sha256_hex(test::read_file(dir.path() / name))},
                    pins);
    }
    void record(const std::string& name, const std::string& publisher) {
        Pins pins;
        pins.publisher = publisher;
        record(name, pins);
    }
    std::optional<Record> read(const std::string& name) {
        const platform::FileHold file(dir.path() / name);
        return read_pins(dir.path(), name, file);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(dir.path()))
            found.push_back(utf8_string(item.path().filename()));
        std::sort(found.begin(), found.end());
        return found;
    }

    test::TempDir dir;
};

TEST_F(PinsRecord, IsHiddenBesideItsFileOfAFixedLengthAndReplacedWhole) {
    // Names of the longest length a folder holds have records too.
    for (const std::string& name : {std::string("tool.exe"), std::string(251, 'n') + ".exe"}) {
        SCOPED_TRACE(name.size());
        add(name);
        EXPECT_FALSE(read(name));
        record(name, "First \"Quoted\" Publisher\n");
        EXPECT_TRUE(record_name(name).starts_with("."));
        EXPECT_LE(record_name(name).size(), 64u);
        ASSERT_TRUE(read(name));
        EXPECT_EQ(read(name)->pins().publisher, "First \"Quoted\" Publisher");
        record(name, "Second");
        EXPECT_EQ(read(name)->pins().publisher, "Second");
        EXPECT_EQ(names(), (std::vector<std::string>{record_name(name), name}));

        remove_pins(platform::Folder(dir.path()), name);
        EXPECT_EQ(names(), std::vector<std::string>{name});
        EXPECT_NO_THROW(remove_pins(platform::Folder(dir.path()), name));  // nothing to remove
        fs::remove(dir.path() / name);
    }
}

// How an installer runs is recorded with or without a publisher; a record whose members have
// the wrong form is refused as a whole.
TEST_F(PinsRecord, HoldsHowTheInstallerRuns) {
    add("tool.exe");
    Pins pins;
    pins.args = R"(/S /D=C:\Program Files\Tool)";
    pins.success_codes = {1, 4294967295u};
    pins.wait_for_tree = true;
    record("tool.exe", pins);
    ASSERT_TRUE(read("tool.exe"));
    EXPECT_EQ(read("tool.exe")->pins(), pins);

    const nlohmann::json written =
        nlohmann::json::parse(test::read_file(dir.path() / record_name("tool.exe")));
    EXPECT_FALSE(written.contains("publisher"));
    for (const auto& [member, value] :
         std::initializer_list<std::pair<const char*, nlohmann::json>>{
             {"args", 5},
             {"args", nlohmann::json::array({"/S"})},
             {"success_codes", 1},
             {"success_codes", nlohmann::json::array({"1"})},
             {"success_codes", nlohmann::json::array({-1})},
             {"wait", "process"},
             {"wait", true},
         }) {
        SCOPED_TRACE(std::string(member) + " = " + value.dump());
        nlohmann::json changed = written;
        changed[member] = value;
        add(record_name("tool.exe"), changed.dump());
        EXPECT_THROW(read("tool.exe"), std::runtime_error);
    }
}

// A record applies only to the file it was made for: another file put under the name (a
// download whose record was written, but whose file never took the name) is refused rather
// than run unchecked or run with a record that was never its own.
TEST_F(PinsRecord, BelongsToTheFileItWasMadeFor) {
    add("tool.exe", "MZ first");
    record("tool.exe", "Example Corp.");
    ASSERT_TRUE(read("tool.exe"));

    const struct {
        const char* what;
        std::function<void()> change;
    } others[] = {
        {"another file of the same size",
         [&] {
             fs::remove(dir.path() / "tool.exe");
             add("tool.exe", "MZ other");
         }},
        {"the same file grown",
         [&] { std::ofstream(dir.path() / "tool.exe", std::ios::app) << "more"; }},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        add("tool.exe", "MZ first");
        record("tool.exe", "Example Corp.");
        other.change();
        try {
            read("tool.exe");
            ADD_FAILURE() << "the record of another file was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("belongs to another download of tool.exe"),
                      std::string::npos)
                << e.what();
        }
    }
    // Another name never sees it.
    add("other.exe", "MZ first");
    EXPECT_FALSE(read("other.exe"));
}

// Records of an earlier version name no file: one applies to the file of its name, until a
// record of this version replaces it.
TEST_F(PinsRecord, ARecordOfAnEarlierVersionAppliesToItsName) {
    add("tool.exe");
    add(".tool.exe.pins", R"({"publisher": "Old Corp."})");
    ASSERT_TRUE(read("tool.exe"));
    EXPECT_EQ(read("tool.exe")->pins().publisher, "Old Corp.");

    record("tool.exe", "New Corp.");
    EXPECT_EQ(read("tool.exe")->pins().publisher, "New Corp.");
    EXPECT_EQ(names(), (std::vector<std::string>{record_name("tool.exe"), "tool.exe"}));

    add(".tool.exe.pins", R"({"publisher": "Old Corp."})");
    remove_pins(platform::Folder(dir.path()), "tool.exe");
    EXPECT_EQ(names(), std::vector<std::string>{"tool.exe"});
}

// A record is deleted with its file only while it is the one that was read: a newer download
// of the name may have put its own there meanwhile.
TEST_F(PinsRecord, OnlyTheRecordThatWasReadIsDeleted) {
    add("tool.exe");
    record("tool.exe", "Example Corp.");
    std::optional<Record> first = read("tool.exe");
    ASSERT_TRUE(first);
    // Windows keeps a held file from being replaced; elsewhere the newer record takes the name.
    bool replaced = true;
    try {
        record("tool.exe", "Newer Corp.");
    } catch (const std::runtime_error&) {
        replaced = false;
    }
    EXPECT_EQ(replaced, !platform::windows);
    first->release_and_delete();
    if (replaced) {
        ASSERT_TRUE(read("tool.exe"));
        EXPECT_EQ(read("tool.exe")->pins().publisher, "Newer Corp.");
    } else {
        EXPECT_FALSE(read("tool.exe"));
        record("tool.exe", "Newer Corp.");
    }

    std::optional<Record> second = read("tool.exe");
    second->release_and_delete();
    EXPECT_EQ(names(), std::vector<std::string>{"tool.exe"});
}

TEST_F(PinsRecord, ARecordThatMakesNoSenseIsRefused) {
    add("tool.msi");
    for (const char* text :
         {"", "not json", "[]", "{}", R"({"publisher": ["x"]})", R"({"publisher": "  "})"}) {
        SCOPED_TRACE(text);
        for (const std::string& record : {record_name("tool.msi"), std::string(".tool.msi.pins")}) {
            add(record, text);
            EXPECT_THROW(read("tool.msi"), std::runtime_error) << record;
            fs::remove(dir.path() / record);
        }
    }
    fs::create_directory(dir.path() / record_name("tool.msi"));
    EXPECT_THROW(read("tool.msi"), std::runtime_error);
    // A record that is a link is never followed, wherever it leads.
    fs::remove(dir.path() / record_name("tool.msi"));
    add("elsewhere", R"({"publisher": "Evil Inc"})");
    std::error_code ec;
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / record_name("tool.msi"), ec);
    if (!ec) {
        EXPECT_THROW(read("tool.msi"), std::runtime_error);
    }
}

// A record that cannot be put into place fails, leaving neither a temporary file nor a
// changed record behind.
TEST_F(PinsRecord, ARecordThatCannotBeSavedLeavesNothingOfItself) {
    add("tool.exe");
    fs::create_directory(dir.path() / record_name("tool.exe"));
    add(record_name("tool.exe") + "/inside", "x");
    EXPECT_THROW(record("tool.exe", "Example Corp."), std::runtime_error);
    EXPECT_EQ(names(), (std::vector<std::string>{record_name("tool.exe"), "tool.exe"}));
    EXPECT_TRUE(fs::exists(dir.path() / record_name("tool.exe") / "inside"));
    EXPECT_THROW(remove_pins(platform::Folder(dir.path()), "tool.exe"), std::runtime_error);
}

}  // namespace
}  // namespace si
