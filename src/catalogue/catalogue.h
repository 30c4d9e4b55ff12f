#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace si {

// The five categories, in the fixed order in which they are shown and downloaded.
inline constexpr std::array<std::string_view, 5> category_names = {"Main", "Gaming", "Developing",
                                                                   "Editing", "Virtualization"};

// One installer: the file name it is saved under (maybe without an extension) and its URL,
// with what the download must prove about itself and how it runs, when the catalogue says so.
struct Entry {
    Entry() = default;
    Entry(std::string name, std::string address, std::string hash = {}, std::string signer = {})
        : filename(std::move(name)),
          url(std::move(address)),
          sha256(std::move(hash)),
          publisher(std::move(signer)) {}

    std::string filename;
    std::string url;
    // The body's SHA-256 as 64 lower-case hex digits; empty when the entry pins none.
    std::string sha256;
    // The common name of the certificate that must have signed the installer, trimmed;
    // empty when the entry pins none.
    std::string publisher;
    // What the installer gets on its command line after its path, as it stands; for an
    // unattended install, say.
    std::string args;
    // Exit codes that count as success besides 0, 3010 and 1641, as Windows reports them.
    std::vector<std::uint32_t> success_codes;
    // Whether the run waits for every process the installer starts, not only for itself.
    bool wait_for_tree = false;

    bool operator==(const Entry&) const = default;
};

// Thrown when the catalogue cannot be loaded; what() names the file and the problem.
class CatalogueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The installers of each category, read once at start-up and never changed afterwards, so
// any thread may read it without a lock.
class Catalogue {
  public:
    Catalogue() = default;

    // Reads and parses the catalogue file. Throws CatalogueError.
    static Catalogue load(const std::filesystem::path& file);

    // Parses catalogue text (UTF-8, an optional byte-order mark). `source` names the text in
    // messages. Throws CatalogueError.
    static Catalogue parse(std::string_view text, const std::string& source);

    // Entries of a category in file order; a category the file does not have has none.
    const std::vector<Entry>& entries(std::string_view category) const;
    std::size_t entry_count(std::string_view category) const { return entries(category).size(); }

  private:
    std::map<std::string, std::vector<Entry>, std::less<>> installers_;
};

// The catalogue file of a program whose own files lie in `base_dir`.
std::filesystem::path catalogue_path(const std::filesystem::path& base_dir);

}  // namespace si
