// complete_name and check_saved_name under both rule sets on arbitrary name/URL pairs. The
// completed name keeps the catalogue name and ends in a kept extension; a name that passes
// the check is one plain path component: joined to a folder it stays directly inside it,
// and under the Windows rules it is valid UTF-8, has no separator, drive or refused
// character, and is no reserved device name.

#include <fuzzer/FuzzedDataProvider.h>
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "transfer/names.h"

namespace {

using si::PathRules;
using si::fuzz::escaped;

// Whether the C library converts `text` from UTF-8 to UTF-16 without a loss: a name
// Windows can hold.
bool converts_to_utf16(std::string_view text) {
    static const iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        si::fuzz::broken("iconv cannot convert UTF-8 to UTF-16");
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    std::string in(text);
    std::vector<char> out(text.size() * 4 + 4);
    char* in_at = in.data();
    std::size_t in_left = in.size();
    char* out_at = out.data();
    std::size_t out_left = out.size();
    return iconv(converter, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) &&
           in_left == 0;
}

void check_passing(const std::string& name, PathRules rules, const std::string& context) {
    namespace fs = std::filesystem;
    SI_FUZZ_EXPECT(!name.empty() && name != "." && name != "..",
                   context + "passes as a folder name");
    SI_FUZZ_EXPECT(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
                   context + "passes with a separator or NUL");
    const fs::path folder = "/installers";
    const fs::path joined = (folder / si::utf8_path(name)).lexically_normal();
    SI_FUZZ_EXPECT(joined.parent_path() == folder && joined.filename() == si::utf8_path(name),
                   context + "leaves the folder as " + joined.string());
    if (rules == PathRules::posix)
        return;
    SI_FUZZ_EXPECT(name.find('\\') == std::string::npos, context + "passes with a backslash");
    for (const char c : name) {
        SI_FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20 &&
                           std::string_view(":<>|\"?*").find(c) == std::string_view::npos,
                       context + "passes with a character Windows refuses");
    }
    SI_FUZZ_EXPECT(name.back() != '.' && name.back() != ' ',
                   context + "passes with a trailing dot/space");
    SI_FUZZ_EXPECT(!si::fuzz::names_a_device(name), context + "passes as a device name");
    SI_FUZZ_EXPECT(converts_to_utf16(name), context + "passes without a UTF-16 form");
}

void check_name(const std::string& name, PathRules rules) {
    const std::string context = std::string(rules == PathRules::windows ? "windows" : "posix") +
                                " \"" + escaped(name) + "\": ";
    bool passed = false;
    try {
        si::check_saved_name(name, rules);
        passed = true;
    } catch (const std::invalid_argument& e) {
        SI_FUZZ_EXPECT(std::string_view(e.what()).starts_with("not a plain file name: "),
                       context + "an unclear refusal: " + e.what());
    } catch (const std::exception& e) {
        si::fuzz::broken(context + "threw something else: " + e.what());
    }
    if (passed)
        check_passing(name, rules, context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeRandomLengthString(256);
    const std::string url = input.ConsumeRemainingBytesAsString();

    const std::string completed = si::complete_name(name, url);
    const std::string context =
        "\"" + escaped(name) + "\" + \"" + escaped(url) + "\" -> \"" + escaped(completed) + "\": ";
    SI_FUZZ_EXPECT(completed.starts_with(name), context + "the catalogue name is not kept");
    SI_FUZZ_EXPECT(
        completed.ends_with(".exe") || completed.ends_with(".msi") || completed.ends_with(".zip"),
        context + "no kept extension");
    SI_FUZZ_EXPECT(si::complete_name(completed, url) == completed,
                   context + "completed twice differs");

    // The raw name too: the check must hold for any text, not only completed names.
    for (const PathRules rules : {PathRules::posix, PathRules::windows}) {
        check_name(name, rules);
        check_name(completed, rules);
    }
    return 0;
}
