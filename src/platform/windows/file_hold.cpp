#include "platform/file_hold.h"

#include <utility>

#include "platform/windows/win32.h"

namespace si::platform {

FileHold::FileHold(const std::filesystem::path& path) : path_(path) {
    // Read access with read sharing only: while the hold lives nobody can open the file for
    // writing, delete it or rename another file over it, so the signature check and the
    // process start see the same bytes. Starting the file as a process needs only read
    // sharing, which is why this is enough for CreateProcessW.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const std::error_code error = win32::last_error_code();
        // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all, and the
        // system only says "Access is denied"; name the real reason.
        const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                                    "Cannot open " + win32::narrow(path.wstring()));
        throw std::system_error(error, "Cannot open " + win32::narrow(path.wstring()));
    }
    handle_ = h;
}

// Nobody can rename another file over a held one: the hold shares no delete access.
bool FileHold::is_at_path() const {
    return handle_ != nullptr;
}

FileHold::~FileHold() {
    if (handle_ != nullptr)
        CloseHandle(handle_);
}

FileHold::FileHold(FileHold&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr)
            CloseHandle(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

}  // namespace si::platform
