#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "temp_dir.h"
#include "transfer/names.h"

namespace si {
namespace {

using Entries = std::vector<Entry>;

Catalogue parse(std::string_view text) {
    return Catalogue::parse(text, "test.json");
}

TEST(CatalogueTest, EntriesKeepFileOrderPerCategory) {
    auto catalogue = parse(R"({
        "Virtualization": {"vbox": "https://v/1"},
        "Main": {"zeta": "https://m/z", "alpha": "https://m/a", "mid": "https://m/m"},
        "Gaming": {}
    })");
    EXPECT_EQ(catalogue.entries("Main"),
              (Entries{{"zeta", "https://m/z"}, {"alpha", "https://m/a"}, {"mid", "https://m/m"}}));
    EXPECT_EQ(catalogue.entries("Virtualization"), (Entries{{"vbox", "https://v/1"}}));
    EXPECT_EQ(catalogue.entry_count("Gaming"), 0u);
}

TEST(CatalogueTest, RepeatedNameKeepsFirstPlaceAndLastValue) {
    auto catalogue = parse(R"({"Main": {"b": "1", "a": "2", "b": "3"}})");
    EXPECT_EQ(catalogue.entries("Main"), (Entries{{"b", "3"}, {"a", "2"}}));
}

TEST(CatalogueTest, OtherMembersAreIgnoredAndNamesAreCaseSensitive) {
    auto catalogue = parse(R"({
        "main": {"lower": "https://x"},
        "Extras": {"x": 1},
        "version": 3,
        "Editing": {"gimp": "https://g"}
    })");
    EXPECT_EQ(catalogue.entry_count("Main"), 0u);
    EXPECT_EQ(catalogue.entry_count("Extras"), 0u);
    EXPECT_EQ(catalogue.entries("Editing"), (Entries{{"gimp", "https://g"}}));
}

TEST(CatalogueTest, SameNameInTwoCategoriesGivesTwoEntries) {
    auto catalogue =
        parse(R"({"Main": {"tool": "https://a"}, "Developing": {"tool": "https://b"}})");
    EXPECT_EQ(catalogue.entries("Main"), (Entries{{"tool", "https://a"}}));
    EXPECT_EQ(catalogue.entries("Developing"), (Entries{{"tool", "https://b"}}));
}

TEST(CatalogueTest, MissingCategoryHasNoEntries) {
    auto catalogue = parse(R"({"Gaming": {"steam": "https://s"}})");
    for (auto category : {"Main", "Developing", "Editing", "Virtualization"}) {
        EXPECT_EQ(catalogue.entry_count(category), 0u) << category;
    }
}

// An entry is the URL text or an object; the object's hash and publisher are optional, and
// members this version does not know are ignored.
TEST(CatalogueTest, EntriesAreUrlTextOrObjects) {
    const std::string upper_hash(64, 'A');
    const std::string lower_hash(64, 'a');
    auto catalogue = parse(R"({"Main": {
        "text": "https://t",
        "url only": {"url": "https://u"},
        "hashed": {"url": "https://h", "sha256": ")" +
                           upper_hash + R"("},
        "signed": {"url": "https://s", "publisher": "  Example Corp.\t"},
        "both": {"sha256": ")" +
                           lower_hash +
                           R"(", "publisher": "Ex", "url": "https://b", "mirror": 3, "notes": {}}
    }})");
    EXPECT_EQ(catalogue.entries("Main"), (Entries{{"text", "https://t", "", ""},
                                                  {"url only", "https://u", "", ""},
                                                  {"hashed", "https://h", lower_hash, ""},
                                                  {"signed", "https://s", "", "Example Corp."},
                                                  {"both", "https://b", lower_hash, "Ex"}}));
}

// How the installer runs: its arguments as they stand, exit codes that also count as success
// (negative ones as Windows reports them, in 32 bits), and whether to wait for what it starts.
TEST(CatalogueTest, EntriesSayHowTheirInstallerRuns) {
    auto catalogue = parse(R"({"Main": {
        "nsis": {"url": "https://n", "args": "/S /D=C:\\Program Files\\N"},
        "codes": {"url": "https://c", "success_codes": [1, 4294967295, -2147024891]},
        "none": {"url": "https://e", "success_codes": [], "args": ""},
        "tree": {"url": "https://t", "wait": "tree"}
    }})");
    const Entries entries = catalogue.entries("Main");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].args, R"(/S /D=C:\Program Files\N)");
    EXPECT_EQ(entries[1].success_codes, (std::vector<std::uint32_t>{1, 0xFFFFFFFF, 0x80070005}));
    EXPECT_EQ(entries[2], Entry("none", "https://e"));
    EXPECT_TRUE(entries[3].wait_for_tree);
    EXPECT_FALSE(entries[0].wait_for_tree);
}

TEST(CatalogueTest, ByteOrderMarkAndUtf8NamesAreRead) {
    auto catalogue = parse("\xEF\xBB\xBF{\"Main\": {\"Caf\xC3\xA9\": \"https://c\"}}");
    EXPECT_EQ(catalogue.entries("Main"), (Entries{{"Caf\xC3\xA9", "https://c"}}));
}

struct BadCatalogue {
    const char* label;
    std::string text;
    const char* expected;  // part of the message
};

class BadCatalogueTest : public testing::TestWithParam<BadCatalogue> {};

TEST_P(BadCatalogueTest, FailsWithAMessageNamingFileAndProblem) {
    try {
        parse(GetParam().text);
        FAIL() << "parsed";
    } catch (const CatalogueError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("test.json"), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().expected), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BadCatalogueTest,
    testing::Values(
        BadCatalogue{"empty", "", "not valid JSON"},
        BadCatalogue{"truncated", R"({"Main": {"a": "b")", "not valid JSON"},
        BadCatalogue{"trailing", R"({"Main": {}} x)", "not valid JSON"},
        BadCatalogue{"bad_utf8", "{\"Main\": {\"\xFF\": \"u\"}}", "not valid JSON"},
        BadCatalogue{"array_top", R"(["Main"])", "top level is not an object"},
        BadCatalogue{"category_list", R"({"Main": ["a"]})", "\"Main\" is not an object"},
        BadCatalogue{"category_text", R"({"Gaming": "steam"})", "\"Gaming\" is not an object"},
        BadCatalogue{"category_null", R"({"Editing": null})", "\"Editing\" is not an object"},
        BadCatalogue{"url_number", R"({"Main": {"a": 5}})", "\"Main\" / \"a\""},
        BadCatalogue{"url_array", R"({"Virtualization": {"v": ["https://v"]}})",
                     "\"Virtualization\" / \"v\" is neither a URL string nor an object"},
        BadCatalogue{"url_missing", R"({"Virtualization": {"v": {}}})",
                     "\"Virtualization\" / \"v\" has no \"url\""},
        BadCatalogue{"url_null", R"({"Main": {"a": {"url": null}}})",
                     "the \"url\" of \"Main\" / \"a\" is not a string"},
        BadCatalogue{"sha256_number", R"({"Main": {"a": {"url": "https://a", "sha256": 12}}})",
                     "the \"sha256\" of \"Main\" / \"a\" is not a string"},
        BadCatalogue{"sha256_short",
                     R"({"Editing": {"g": {"url": "https://g", "sha256": "abc123"}}})",
                     "the \"sha256\" of \"Editing\" / \"g\" is not 64 hexadecimal digits"},
        BadCatalogue{
            "sha256_not_hex",
            R"({"Main": {"a": {"url": "u", "sha256": ")" + std::string(63, 'a') + R"(g"}}})",
            "is not 64 hexadecimal digits"},
        BadCatalogue{
            "sha256_long",
            R"({"Main": {"a": {"url": "u", "sha256": ")" + std::string(65, 'a') + R"("}}})",
            "is not 64 hexadecimal digits"},
        BadCatalogue{
            "sha256_spaced",
            R"({"Main": {"a": {"url": "u", "sha256": " )" + std::string(63, 'a') + R"("}}})",
            "is not 64 hexadecimal digits"},
        BadCatalogue{"publisher_list",
                     R"({"Gaming": {"s": {"url": "https://s", "publisher": ["Valve"]}}})",
                     "the \"publisher\" of \"Gaming\" / \"s\" is not a string"},
        BadCatalogue{"args_list", R"({"Main": {"a": {"url": "u", "args": ["/S"]}}})",
                     "the \"args\" of \"Main\" / \"a\" is not a string"},
        BadCatalogue{"codes_number", R"({"Main": {"a": {"url": "u", "success_codes": 1}}})",
                     "the \"success_codes\" of \"Main\" / \"a\" is not a list of exit codes"},
        BadCatalogue{"codes_text", R"({"Main": {"a": {"url": "u", "success_codes": ["1"]}}})",
                     "is not a list of exit codes"},
        BadCatalogue{"codes_fraction", R"({"Main": {"a": {"url": "u", "success_codes": [1.5]}}})",
                     "is not a list of exit codes"},
        BadCatalogue{"codes_too_large",
                     R"({"Main": {"a": {"url": "u", "success_codes": [4294967296]}}})",
                     "is not a list of exit codes"},
        BadCatalogue{"codes_too_small",
                     R"({"Main": {"a": {"url": "u", "success_codes": [-2147483649]}}})",
                     "is not a list of exit codes"},
        BadCatalogue{"wait_other", R"({"Gaming": {"g": {"url": "u", "wait": "process"}}})",
                     "the \"wait\" of \"Gaming\" / \"g\" is not \"tree\""},
        BadCatalogue{"wait_bool", R"({"Gaming": {"g": {"url": "u", "wait": true}}})",
                     "is not \"tree\""},
        BadCatalogue{"publisher_blank",
                     R"({"Gaming": {"s": {"url": "https://s", "publisher": " \t "}}})",
                     "the \"publisher\" of \"Gaming\" / \"s\" is empty"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CatalogueFileTest, LoadsFromTheDataFolderOfTheBaseDirectory) {
    test::TempDir base;
    std::filesystem::create_directories(base.path() / "data");
    std::ofstream(base.path() / "data" / "installers.json") << R"({"Main": {"a": "https://a"}})";
    auto catalogue = Catalogue::load(catalogue_path(base.path()));
    EXPECT_EQ(catalogue.entries("Main"), (Entries{{"a", "https://a"}}));
}

TEST(CatalogueFileTest, OnlyARegularFileOfSaneSizeIsRead) {
    test::TempDir base;
    const auto path = [&](const char* name) { return base.path() / name; };
    std::filesystem::create_directories(path("folder.json"));
    std::ofstream(path("huge.json")).close();
    std::filesystem::resize_file(path("huge.json"), 16 * 1024 * 1024 + 1);  // sparse
    std::ofstream(path("largest.json"))
        << R"({"Main": {"a": "https://a"}})" << std::string(16 * 1024 * 1024 - 28, ' ');
    struct Case {
        std::filesystem::path file;
        const char* problem;  // nullptr: loads
    };
    std::vector<Case> cases = {
        {path("missing.json"), "No such file or directory"},
        {path("folder.json"), "it is a folder, not a file"},
        {path("huge.json"), "it is larger than 16 MiB"},
        {path("largest.json"), nullptr},
    };
#ifndef _WIN32
    // Neither may hang start-up or fill the memory: a link to an endless device, a FIFO
    // that no one writes.
    std::filesystem::create_symlink("/dev/zero", path("zero.json"));
    ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
    cases.push_back({path("zero.json"), "it is not a regular file"});
    cases.push_back({path("fifo.json"), "it is not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        try {
            const Catalogue catalogue = Catalogue::load(c.file);
            EXPECT_EQ(c.problem, nullptr) << "loaded";
            EXPECT_EQ(catalogue.entry_count("Main"), 1u);
        } catch (const CatalogueError& e) {
            ASSERT_NE(c.problem, nullptr) << e.what();
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("Cannot read the catalogue " + c.file.string() + ": " +
                                            c.problem))
                << message;
        }
    }
}

TEST(CatalogueFileTest, TheShippedCatalogueLoadsWithEveryCategory) {
    const auto catalogue = Catalogue::load(SI_SHIPPED_CATALOGUE);
    for (auto category : category_names) {
        const auto& entries = catalogue.entries(category);
        EXPECT_GE(entries.size(), 4u) << category;
        EXPECT_LE(entries.size(), 8u) << category;
        for (const Entry& entry : entries) {
            EXPECT_TRUE(entry.url.starts_with("https://")) << entry.url;
            // Each saves under a name Windows accepts.
            const std::string saved = complete_name(entry.filename, entry.url);
            EXPECT_NO_THROW(check_saved_name(saved, PathRules::windows)) << entry.filename;
            // A publisher is checked only for a program or a package.
            if (!entry.publisher.empty()) {
                EXPECT_TRUE(saved.ends_with(".exe") || saved.ends_with(".msi")) << saved;
            }
        }
    }
}

}  // namespace
}  // namespace si
