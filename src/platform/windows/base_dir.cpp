#include "platform/base_dir.h"

#include <string>

#include "platform/windows/win32.h"

namespace si::platform {

std::filesystem::path executable_dir() {
    // GetModuleFileNameW truncates silently when the buffer is too small (it returns the
    // buffer's size and, depending on the Windows version, ERROR_INSUFFICIENT_BUFFER), so grow
    // the buffer until the whole path fits. Long-path-aware programs can live deeper than
    // MAX_PATH; the largest path the system supports is 32767 characters.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0)
            throw std::system_error(win32::last_error_code(),
                                    "Cannot find the program's own directory");
        if (n < size) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        if (size >= 32768)
            throw std::runtime_error(
                "Cannot find the program's own directory: the path is too long");
        buffer.resize(size * 2);
    }
}

}  // namespace si::platform
