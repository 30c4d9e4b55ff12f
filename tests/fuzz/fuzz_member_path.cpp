// member_path under both rule sets on arbitrary member names. The result is always a relative
// '/'-separated path whose parts are neither empty, "." nor "..", with no drive or share
// prefix; under the Windows rules no part holds one of : < > | " ? *, ends with a dot or a
// space, or names a device; and mapping the result again gives the same result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "transfer/member_path.h"

namespace {

using si::PathRules;
using si::fuzz::escaped;

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void check(std::string_view name, PathRules rules) {
    const char* rule_name = rules == PathRules::windows ? "windows" : "posix";
    const std::string result = si::member_path(name, rules);
    const std::string context =
        std::string(rule_name) + " \"" + escaped(name) + "\" -> \"" + escaped(result) + "\": ";

    SI_FUZZ_EXPECT(result.find('\\') == std::string::npos, context + "a backslash is left");
    SI_FUZZ_EXPECT(result.find('\0') == std::string::npos, context + "a NUL is left");
    if (result.empty())
        return;
    SI_FUZZ_EXPECT(result.front() != '/', context + "the result is absolute");
    SI_FUZZ_EXPECT(!(result.size() >= 2 && is_letter(result[0]) && result[1] == ':'),
                   context + "the result starts with a drive");

    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = std::min(result.find('/', pos), result.size());
        const std::string_view part = std::string_view(result).substr(pos, end - pos);
        SI_FUZZ_EXPECT(!part.empty(), context + "an empty part");
        SI_FUZZ_EXPECT(part != "." && part != "..", context + "a \".\" or \"..\" part");
        if (rules == PathRules::windows) {
            for (const char c : part) {
                SI_FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20 &&
                                   std::string_view(":<>|\"?*").find(c) == std::string_view::npos,
                               context + "a character Windows refuses");
            }
            SI_FUZZ_EXPECT(part.back() != '.' && part.back() != ' ',
                           context + "a part ends with a dot or a space");
            SI_FUZZ_EXPECT(!si::fuzz::names_a_device(part), context + "a part names a device");
        }
        if (end == result.size())
            break;
        pos = end + 1;
    }

    const std::string again = si::member_path(result, rules);
    SI_FUZZ_EXPECT(again == result, context + "mapped again gives \"" + escaped(again) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    check(name, PathRules::posix);
    check(name, PathRules::windows);
    return 0;
}
