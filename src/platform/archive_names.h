#pragma once

// How the names of ZIP members reach the program. A ZIP name carries a flag when it is UTF-8;
// without it, it is in some code page of the system that wrote the archive.

#include <string>

namespace si::platform {

// While it lives, the calling thread converts names with UTF-8 as its character set (POSIX:
// libarchive converts through the C library's locale, and the "C" locale loses every
// non-ASCII name); other threads are not affected. Nothing to do on Windows, whose names
// libarchive converts to UTF-16 itself.
class ArchiveNameScope {
  public:
    ArchiveNameScope();
    ~ArchiveNameScope();
    ArchiveNameScope(const ArchiveNameScope&) = delete;
    ArchiveNameScope& operator=(const ArchiveNameScope&) = delete;

  private:
    void* previous_ = nullptr;
    void* utf8_ = nullptr;
};

// The character set in which to read the names of members without the UTF-8 flag, as
// libarchive's "hdrcharset" option takes it; empty to leave them as their bytes are. Windows:
// the OEM code page of the user's locale ("CP850"), as Windows' own ZIP folders read them.
std::string legacy_zip_name_charset();

}  // namespace si::platform
