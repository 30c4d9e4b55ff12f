#include "platform/file_hold.h"

#include <cstring>
#include <utility>

#include "platform/windows/win32.h"

namespace si::platform {

namespace {

// The file's volume and 128-bit id where the system knows them (NTFS, ReFS), else the volume
// serial and 64-bit file index.
std::optional<FileIdentity> identity_of(HANDLE handle) {
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        static_assert(sizeof id.FileId.Identifier == 2 * sizeof(std::uint64_t));
        std::memcpy(&low, id.FileId.Identifier, sizeof low);
        std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
        return FileIdentity{id.VolumeSerialNumber, high, low};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    return FileIdentity{
        info.dwVolumeSerialNumber, 0,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

[[noreturn]] void cannot_delete(DWORD code) {
    throw std::system_error(std::error_code(static_cast<int>(code), win32::category()),
                            "Cannot delete the file");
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
    return identity_of(handle.get());
}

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
    const auto identity = identity_of(h);
    if (!identity) {
        const std::error_code error = win32::last_error_code();
        close();
        throw std::system_error(error, "Cannot open " + win32::narrow(path.wstring()));
    }
    identity_ = *identity;
}

std::uint64_t FileHold::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size))
        throw std::system_error(win32::last_error_code(),
                                "Cannot read " + win32::narrow(path_.wstring()));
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
                                    "Cannot read " + win32::narrow(path_.wstring()));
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
    if (identity_of(handle.get()) != held)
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
