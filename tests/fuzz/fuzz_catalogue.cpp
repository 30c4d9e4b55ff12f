// Catalogue::parse on arbitrary bytes either yields a catalogue or throws CatalogueError,
// with a message that names the source; nothing else escapes and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "catalogue/catalogue.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace si;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Catalogue catalogue = Catalogue::parse(text, "fuzz.json");
        // Every category can be read, and one that is not in the file has no entries.
        std::size_t total = 0;
        for (const std::string_view category : category_names) {
            for (const Entry& entry : catalogue.entries(category))
                total += entry.filename.size() + entry.url.size();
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
