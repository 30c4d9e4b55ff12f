// Catalogue::parse on arbitrary bytes either yields a catalogue or throws CatalogueError,
// with a message that names the source; nothing else escapes and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "fuzz_check.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace si;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Catalogue catalogue = Catalogue::parse(text, "fuzz.json");
        // Every category can be read, and one that is not in the file has no entries.
        std::size_t total = 0;
        for (const std::string_view category : category_names) {
            for (const Entry& entry : catalogue.entries(category)) {
                total += entry.filename.size() + entry.url.size() + entry.sha256.size() +
                         entry.publisher.size();
                // A pinned hash is kept as 64 lower-case hex digits, a publisher trimmed.
                SI_FUZZ_EXPECT(
                    entry.sha256.empty() ||
                        (entry.sha256.size() == 64 &&
                         entry.sha256.find_first_not_of("0123456789abcdef") == std::string::npos),
                    "a malformed hash was accepted: " + entry.sha256);
                SI_FUZZ_EXPECT(entry.publisher.empty() || (!is_space(entry.publisher.front()) &&
                                                           !is_space(entry.publisher.back())),
                               "an untrimmed publisher: " + entry.publisher);
            }
        }
        SI_FUZZ_EXPECT(catalogue.entries("Other").empty(), "an unknown category has entries");
        SI_FUZZ_EXPECT(total <= size, "the entries hold more text than the input");
    } catch (const CatalogueError& e) {
        SI_FUZZ_EXPECT(std::string_view(e.what()).find("fuzz.json") != std::string_view::npos,
                       std::string("a catalogue error without its source: ") + e.what());
    } catch (const std::exception& e) {
        fuzz::broken(std::string("Catalogue::parse threw something else: ") + e.what());
    } catch (...) {
        fuzz::broken("Catalogue::parse threw a non-exception");
    }
    return 0;
}
