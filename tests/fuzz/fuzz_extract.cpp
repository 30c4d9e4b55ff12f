// extract_zip on arbitrary bytes, written as an archive in a fresh parent folder, either beside
// a fresh extraction folder or inside it, where members may name it. Whatever the bytes,
// nothing is written outside the extraction folder (afterwards the parent holds the archive
// and at most that folder), the archive is never changed or removed, nothing inside the
// folder is a symbolic link, a hard link, a device, a FIFO or a socket, no temporary file of
// the extraction is left behind, and every failure is an ArchiveError.
//
// Each file the process writes is capped at 4 MiB (RLIMIT_FSIZE), so a member that inflates
// to more fails with the system's "File too large" like a full disk would, and a run stays
// fast. extract_zip itself refuses an archive whose declared sizes do not fit the free space,
// and a member that holds more than it declares.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "transfer/archive.h"

namespace {

namespace fs = std::filesystem;
using si::fuzz::broken;

constexpr rlim_t file_size_cap = 4 * 1024 * 1024;

fs::path base;  // this process's own folder for every run's parent

std::string describe(const fs::path& path) {
    return path.string();
}

// The extraction's own temporary names: ".si-" and 16 hex digits, then ".tmp".
bool is_temporary(const std::string& name) {
    if (name.size() != 24 || name.rfind(".si-", 0) != 0 || name.substr(20) != ".tmp")
        return false;
    return name.find_first_not_of("0123456789abcdef", 4) == 20;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void check_folder(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            broken("cannot inspect " + describe(it->path()));
        SI_FUZZ_EXPECT(!is_temporary(it->path().filename().string()),
                       "a temporary file was left behind: " + describe(it->path()));
        if (S_ISDIR(info.st_mode))
            continue;
        SI_FUZZ_EXPECT(
            S_ISREG(info.st_mode),
            "extraction created something that is no file or folder: " + describe(it->path()));
        SI_FUZZ_EXPECT(info.st_nlink == 1,
                       "extraction created a hard link: " + describe(it->path()));
    }
    if (ec)
        broken("cannot walk the extraction folder: " + ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const rlimit cap{file_size_cap, file_size_cap};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0)
        broken("cannot cap the file size");
    // A write beyond the cap then fails with EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);

    std::string pattern = (fs::temp_directory_path() / "si-fuzz-extract-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        broken("cannot make a temporary folder");
    base = pattern;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(base, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both rule sets apply on any system, and the archive may lie beside the folder or in it;
    // the length chooses.
    const si::PathRules rules = size % 2 == 0 ? si::PathRules::posix : si::PathRules::windows;
    const bool inside = size / 2 % 2 == 1;

    const fs::path parent = base / "parent";
    const fs::path folder = parent / "folder";
    const fs::path archive = (inside ? folder : parent) / "input.zip";
    std::error_code ec;
    fs::remove_all(parent, ec);
    fs::create_directories(archive.parent_path(), ec);
    if (ec)
        broken("cannot make " + describe(archive.parent_path()) + ": " + ec.message());
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            broken("cannot write " + describe(archive));
    }

    try {
        si::extract_zip(archive, folder, rules);
    } catch (const si::ArchiveError& e) {
        SI_FUZZ_EXPECT(e.what()[0] != '\0', "an ArchiveError without a message");
    } catch (const std::exception& e) {
        broken(std::string("extract_zip threw something else: ") + e.what());
    } catch (...) {
        broken("extract_zip threw a non-exception");
    }

    SI_FUZZ_EXPECT(fs::is_regular_file(fs::symlink_status(archive)), "the archive is gone");
    SI_FUZZ_EXPECT(read_all(archive) == bytes, "the archive was changed");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(parent))
        left.insert(entry.path().filename().string());
    left.erase("input.zip");
    left.erase("folder");
    if (!left.empty())
        broken("extraction wrote outside its folder: " + *left.begin());
    for (const auto& entry : fs::directory_iterator(base)) {
        SI_FUZZ_EXPECT(entry.path().filename() == "parent",
                       "extraction wrote beside its parent: " + describe(entry.path()));
    }
    if (fs::exists(fs::symlink_status(folder))) {
        SI_FUZZ_EXPECT(fs::is_directory(fs::symlink_status(folder)), "the folder is no folder");
        check_folder(folder);
    }
    fs::remove_all(parent, ec);
    return 0;
}
