#include "platform/archive_names.h"

#include <string>

#include "platform/windows/win32.h"

namespace si::platform {

ArchiveNameScope::ArchiveNameScope() = default;
ArchiveNameScope::~ArchiveNameScope() = default;

// The user's OEM code page as the locale names it, not GetOEMCP(): the program's manifest
// makes the process's code pages UTF-8, and GetOEMCP() then says 65001 as well. IBM 437,
// the code page the ZIP format itself names, where the locale gives none.
std::string legacy_zip_name_charset() {
    wchar_t text[8] = {};
    const int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_IDEFAULTCODEPAGE, text,
                                       static_cast<int>(std::size(text)));
    const unsigned long code_page = length > 0 ? std::wcstoul(text, nullptr, 10) : 0;
    if (code_page == 0 || code_page == 1 || code_page == CP_UTF8)
        return "CP437";
    return "CP" + std::to_string(code_page);
}

}  // namespace si::platform
