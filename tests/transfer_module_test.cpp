// The transfer module as built beside the program, loaded on its own, and the loader's
// failures.
#include "jobs/transfer_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "zip_builder.h"

namespace si {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TransferModuleTest, TheBuiltModuleLoadsOnceAndItsFunctionsWork) {
    const TransferFunctions& functions = open_transfer_module(SI_TRANSFER_MODULE_PATH);
    EXPECT_EQ(&open_transfer_module(SI_TRANSFER_MODULE_PATH), &functions);

    test::TempDir dir;
    const fs::path archive = dir.path() / "tools.zip";
    test::ZipBuilder().add("bin/tool.txt", "unpacked by the module").write(archive);
    functions.extract_zip(platform::FileHold(archive), dir.path(), {});
    EXPECT_EQ(read_file(dir.path() / "bin" / "tool.txt"), "unpacked by the module");

    functions.save_file_atomically(dir.path() / "saved.txt", "saved");
    EXPECT_EQ(read_file(dir.path() / "saved.txt"), "saved");

    // The module's failures reach the program as the exceptions they are.
    std::ofstream(dir.path() / "broken.zip") << "not an archive";
    EXPECT_THROW(
        functions.extract_zip(platform::FileHold(dir.path() / "broken.zip"), dir.path(), {}),
        std::runtime_error);
    void* fetcher = functions.make_fetcher({});
    EXPECT_THROW(functions.fetch(fetcher, "http://127.0.0.1:1/a.exe", dir.path() / "a.exe", {}, {}),
                 std::runtime_error);
    functions.delete_fetcher(fetcher);
    EXPECT_FALSE(fs::exists(dir.path() / "a.exe"));
}

struct BadModule {
    const char* label;
    const char* reason;  // a part of dlerror()'s text
};

class TransferModuleFailureTest : public testing::TestWithParam<BadModule> {};

TEST_P(TransferModuleFailureTest, SaysWhichFileAndWhy) {
    test::TempDir dir;
    fs::path path = dir.path() / transfer_module_name;
    const std::string label = GetParam().label;
    if (label == "not_a_module")
        std::ofstream(path) << std::string(256, 'x');  // longer than an ELF header
    else if (label == "no_entry")
        path = SI_NO_ENTRY_MODULE_PATH;
    try {
        open_transfer_module(path);
        FAIL() << "loaded " << path;
    } catch (const TransferUnavailable& e) {
        const std::string message = e.what();
        const std::string prefix = "Cannot load " + path.string() + ": ";
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().reason, prefix.size()), std::string::npos) << message;
        EXPECT_EQ(message.find(path.string(), prefix.size()), std::string::npos)
            << "names the file twice: " << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, TransferModuleFailureTest,
                         testing::Values(BadModule{"missing", "No such file"},
                                         BadModule{"not_a_module", "ELF"},
                                         BadModule{"no_entry", "si_transfer_functions"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace si
