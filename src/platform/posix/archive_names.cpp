#include "platform/archive_names.h"

#include <locale.h>

namespace si::platform {

ArchiveNameScope::ArchiveNameScope() {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0))
        return;
    utf8_ = utf8;
    previous_ = uselocale(utf8);
}

ArchiveNameScope::~ArchiveNameScope() {
    if (utf8_ == nullptr)
        return;
    uselocale(static_cast<locale_t>(previous_));
    freelocale(static_cast<locale_t>(utf8_));
}

// A name without the UTF-8 flag keeps its bytes: most archives made on POSIX systems hold
// UTF-8 names without saying so, and a POSIX name may be any bytes.
std::string legacy_zip_name_charset() {
    return {};
}

}  // namespace si::platform
