#include "platform/file_hold.h"

#include <utility>

#include "platform/windows/nt.h"
#include "platform/windows/win32.h"

namespace si::platform {

namespace {

// A reparse point opened as such: Windows says so on the handle, Wine (for the links of the
// Unix side) only in the folder's listing, which GetFileAttributesW reads.
bool is_link(HANDLE handle, const std::wstring& path) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    const DWORD listed = GetFileAttributesW(path.c_str());
    return listed != INVALID_FILE_ATTRIBUTES && (listed & FILE_ATTRIBUTE_REPARSE_POINT);
}

[[noreturn]] void cannot_delete(DWORD code) {
    throw std::system_error(std::error_code(static_cast<int>(code), win32::category()),
                            "cannot delete the file");
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    // Attribute access alone is never refused for sharing, so this works on held files too.
    win32::UniqueHandle handle(
        CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE)
        return std::nullopt;
    return nt::identity_of(handle.get());
}

FileHold::FileHold(const std::filesystem::path& path, Links links) : path_(path) {
    // Read access with read sharing only: while the hold lives nobody can open the file for
    // writing, delete it or rename another file over it, so the signature check and the
    // process start see the same bytes. Starting the file as a process needs only read
    // sharing, which is why this is enough for CreateProcessW.
    const DWORD no_follow = links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | no_follow, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const std::error_code error = win32::last_error_code();
        // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all, and the
        // system only says "Access is denied"; name the real reason.
        const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                                    "cannot open " + win32::narrow(path.wstring()));
        throw std::system_error(error, "cannot open " + win32::narrow(path.wstring()));
    }
    handle_ = h;
    if (no_follow && is_link(h, path.wstring())) {
        close();
        throw std::system_error(HoldError::link, "cannot open " + win32::narrow(path.wstring()));
    }
    const auto identity = nt::identity_of(h);
    if (!identity) {
        const std::error_code error = win32::last_error_code();
        close();
        throw std::system_error(error, "cannot open " + win32::narrow(path.wstring()));
    }
    identity_ = *identity;
}

std::uint64_t FileHold::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size))
        throw std::system_error(win32::last_error_code(),
                                "cannot read " + win32::narrow(path_.wstring()));
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t FileHold::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = size - done;
        const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(handle_, out + done, want, &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            throw std::system_error(win32::last_error_code(),
                                    "cannot read " + win32::narrow(path_.wstring()));
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// The hold shares no delete access, so nothing can have been put under the name while it
// was held. It has no delete access itself either: that would refuse every later opener that
// does not share deletion, and the programs that open an installer by its name (msiexec, the
// elevation prompt) need not. So the hold is let go, and the file is opened again for deletion,
// again without write or delete sharing, and deleted through that handle only if it is the
// file that was held: between the check and the deletion nobody can rename another file over
// the name or change the file.
bool FileHold::release_and_delete() {
    const FileIdentity held = identity_;
    const std::wstring path = path_.wstring();
    close();
    win32::UniqueHandle handle(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        cannot_delete(error);
    }
    if (nt::identity_of(handle.get()) != held)
        return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition))
        cannot_delete(GetLastError());
    return true;  // gone once the handle is closed, at the end of this scope
}

void FileHold::close() {
    if (handle_ != nullptr)
        CloseHandle(std::exchange(handle_, nullptr));
}

FileHold::~FileHold() {
    close();
}

FileHold::FileHold(FileHold&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      handle_(std::exchange(other.handle_, nullptr)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

}  // namespace si::platform
