// Folders and new files on Windows: every name is opened with NtCreateFile relative to an
// opened folder, with FILE_OPEN_REPARSE_POINT, and a reparse point found that way is refused;
// a new file is a hidden one of a fresh name, renamed (through its own handle) once complete;
// a file appended to keeps others from writing it while it is open.

#include "platform/files.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/windows/nt.h"
#include "platform/windows/win32.h"

namespace si::platform {

namespace {

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK folder_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr int temporary_name_attempts = 16;
// How often an open that meets another writer is tried again, 5 ms apart.
constexpr int sharing_attempts = 40;

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::intptr_t native_of(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

[[noreturn]] void fail(const std::error_code& error, const std::filesystem::path& path,
                       const char* what) {
    throw std::system_error(error, std::string(what) + " " + win32::narrow(path.wstring()));
}

// Seconds since 1970 of a FILETIME-like count of 100 ns since 1601.
std::int64_t unix_seconds(LARGE_INTEGER time) {
    return time.QuadPart / 10'000'000 - 11'644'473'600LL;
}

}  // namespace

// --- Folder --------------------------------------------------------------------------------

Folder::Folder(const std::filesystem::path& path) : path_(path) {
    HANDLE h = CreateFileW(path.wstring().c_str(), folder_access | SYNCHRONIZE, share_all, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail(win32::last_error_code(), path, "cannot open");
    win32::UniqueHandle owner(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        fail(win32::last_error_code(), path, "cannot open");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        fail(std::make_error_code(std::errc::not_a_directory), path, "cannot open");
    handle_ = native_of(owner.release());
}

void Folder::close() noexcept {
    if (handle_ != -1)
        CloseHandle(handle_of(std::exchange(handle_, -1)));
}

Folder Folder::child(std::string_view name, bool create) const {
    const std::wstring part = win32::widen(name);
    const std::filesystem::path shown = path_ / part;
    NTSTATUS status = 0;
    win32::UniqueHandle folder =
        nt::open_in(handle_of(handle_), part, folder_access, share_all,
                    create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, 0, status);
    if (status == nt::status_not_a_directory)
        throw WrongKind(EntryStatus::Kind::file, "exists and is not a folder");
    if (status < 0)
        fail(nt::error_of(status), shown, create ? "cannot create" : "cannot open");
    if (nt::is_reparse_point(folder.get(), handle_of(handle_), part))
        throw WrongKind(EntryStatus::Kind::link, "is a link or junction");
    return Folder(shown, native_of(folder.release()));
}

EntryStatus Folder::status(std::string_view name) const {
    const std::wstring part = win32::widen(name);
    NTSTATUS status = 0;
    const win32::UniqueHandle entry = nt::open_in(handle_of(handle_), part, FILE_READ_ATTRIBUTES,
                                                  share_all, FILE_OPEN, 0, 0, status);
    if (status == nt::status_name_not_found || status == nt::status_path_not_found)
        return {};
    if (status < 0)
        fail(nt::error_of(status), path_ / part, "cannot look at");
    if (nt::is_reparse_point(entry.get(), handle_of(handle_), part))
        return {EntryStatus::Kind::link};
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(entry.get(), FileStandardInfo, &standard, sizeof standard))
        fail(win32::last_error_code(), path_ / part, "cannot look at");
    if (standard.Directory)
        return {EntryStatus::Kind::folder};
    if (basic.FileAttributes & FILE_ATTRIBUTE_DEVICE)
        return {EntryStatus::Kind::other};
    const auto identity = nt::identity_of(entry.get());
    if (!identity)
        fail(win32::last_error_code(), path_ / part, "cannot look at");
    return {EntryStatus::Kind::file, *identity,
            static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
            unix_seconds(basic.LastWriteTime)};
}

std::vector<std::string> Folder::names() const {
    // A handle of its own, so that the listing starts afresh.
    NTSTATUS status = 0;
    const win32::UniqueHandle listing =
        nt::open_in(handle_of(handle_), L"", FILE_LIST_DIRECTORY, share_all, FILE_OPEN,
                    FILE_DIRECTORY_FILE, 0, status);
    if (status < 0)
        fail(nt::error_of(status), path_, "cannot list");
    std::vector<std::string> names;
    alignas(8) unsigned char buffer[64 * 1024];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
         kind = FileIdBothDirectoryInfo) {
        if (!GetFileInformationByHandleEx(listing.get(), kind, buffer, sizeof buffer)) {
            if (GetLastError() == ERROR_NO_MORE_FILES)
                break;
            fail(win32::last_error_code(), path_, "cannot list");
        }
        for (const unsigned char* at = buffer;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            const std::string utf8 = win32::narrow(name);
            // A name with an unpaired surrogate has no UTF-8 form to name it by again.
            if (name != L"." && name != L".." && win32::widen(utf8) == name)
                names.push_back(utf8);
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    return names;
}

bool Folder::remove_file(std::string_view name, const FileIdentity& expected) const {
    const std::wstring part = win32::widen(name);
    NTSTATUS status = 0;
    const win32::UniqueHandle file =
        nt::open_in(handle_of(handle_), part, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                    FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, status);
    if (status < 0 || nt::is_reparse_point(file.get(), handle_of(handle_), part) ||
        nt::identity_of(file.get()) != expected)
        return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

// --- NewFile -------------------------------------------------------------------------------

NewFile::NewFile(const Folder& folder, std::string name) : folder_(folder), name_(std::move(name)) {
    NTSTATUS status = nt::status_name_collision;
    win32::UniqueHandle file(nullptr);
    for (int attempt = 0; status == nt::status_name_collision && attempt < temporary_name_attempts;
         ++attempt) {
        temporary_ = temporary_name();
        // Hidden while it is written; nobody else may write it, rename it or delete it.
        file = nt::open_in(handle_of(folder_.native()), win32::widen(temporary_),
                           GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                           FILE_ATTRIBUTE_HIDDEN, status);
    }
    if (status < 0) {
        temporary_.clear();
        fail(nt::error_of(status), folder_.path() / win32::widen(name_),
             "cannot create a temporary file for");
    }
    const auto identity = nt::identity_of(file.get());
    handle_ = native_of(file.release());
    if (!identity) {
        const std::error_code error = win32::last_error_code();
        discard();
        fail(error, folder_.path() / win32::widen(name_), "cannot create a temporary file for");
    }
    identity_ = *identity;
}

void NewFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD done = 0;
        if (!WriteFile(handle_of(handle_), bytes, chunk, &done, nullptr) || done == 0)
            fail(win32::last_error_code(), folder_.path() / win32::widen(name_), "cannot write");
        bytes += done;
        size -= done;
        size_ += done;
    }
}

void NewFile::commit(const Folder& to, const std::string& to_name, bool replace) {
    const HANDLE file = handle_of(handle_);
    const HANDLE folder = handle_of(to.native());
    const std::wstring name = win32::widen(to_name);
    const std::filesystem::path shown = to.path() / name;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
        const std::error_code error = win32::last_error_code();
        discard();
        fail(error, shown, "cannot save");
    }
    NTSTATUS status = nt::rename_in(file, folder, name, false);
    if (status == nt::status_name_collision && replace) {
        // Replacing: the data reaches the disk before the name does.
        if (!FlushFileBuffers(file)) {
            const std::error_code error = win32::last_error_code();
            discard();
            fail(error, shown, "cannot save");
        }
        status = nt::rename_in(file, folder, name, true);
    }
    if (status < 0) {
        discard();
        fail(nt::error_of(status), shown, "cannot save");
    }
    temporary_.clear();
    committed_ = true;
    CloseHandle(handle_of(std::exchange(handle_, -1)));
}

void NewFile::discard() noexcept {
    const HANDLE file = handle_of(std::exchange(handle_, -1));
    if (file == handle_of(-1))
        return;
    // Through its own handle: the file goes, whatever name it has.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    temporary_.clear();
}

// --- AppendFile ----------------------------------------------------------------------------

AppendFile::AppendFile(const Folder& folder, std::string name)
    : folder_(folder), name_(std::move(name)) {
    const HANDLE dir = handle_of(folder_.native());
    const std::wstring part = win32::widen(name_);
    // Others may read the file while it grows; only we write it. No DELETE access: every
    // later open would then have to share deleting, which few readers do.
    NTSTATUS status = 0;
    win32::UniqueHandle file(nullptr);
    // Another program of ours may be adding a line just now: it lets go within moments.
    for (int attempt = 0;; ++attempt) {
        file = nt::open_in(dir, part, FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN_IF,
                           FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, status);
        if (status != nt::status_sharing_violation || attempt == sharing_attempts)
            break;
        Sleep(5);
    }
    if (status == nt::status_file_is_a_directory) {
        // A junction to a folder is refused the same way as the folder itself.
        if (folder_.status(name_).kind == EntryStatus::Kind::link)
            throw WrongKind(EntryStatus::Kind::link, "is a link or junction");
        throw WrongKind(EntryStatus::Kind::folder, "exists and is not a regular file");
    }
    if (status < 0)
        fail(nt::error_of(status), folder_.path() / part, "cannot open");
    if (nt::is_reparse_point(file.get(), dir, part))
        throw WrongKind(EntryStatus::Kind::link, "is a link or junction");
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
        fail(win32::last_error_code(), folder_.path() / part, "cannot open");
    if (GetFileType(file.get()) != FILE_TYPE_DISK || (basic.FileAttributes & FILE_ATTRIBUTE_DEVICE))
        throw WrongKind(EntryStatus::Kind::other, "exists and is not a regular file");
    const auto identity = nt::identity_of(file.get());
    if (!identity)
        fail(win32::last_error_code(), folder_.path() / part, "cannot open");
    identity_ = *identity;
    handle_ = native_of(file.release());
}

AppendFile::~AppendFile() {
    CloseHandle(handle_of(handle_));
}

std::uint64_t AppendFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(handle_), &size))
        fail(win32::last_error_code(), folder_.path() / win32::widen(name_), "cannot look at");
    return static_cast<std::uint64_t>(size.QuadPart);
}

void AppendFile::append(std::string_view data) {
    const HANDLE file = handle_of(handle_);
    LARGE_INTEGER before{};
    if (!GetFileSizeEx(file, &before))
        fail(win32::last_error_code(), folder_.path() / win32::widen(name_), "cannot write");
    auto at = static_cast<std::uint64_t>(before.QuadPart);
    while (!data.empty()) {
        const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD done = 0;
        if (!WriteFile(file, data.data(), chunk, &done, &where) || done == 0) {
            const std::error_code error =
                done == 0 && GetLastError() == ERROR_SUCCESS
                    ? std::error_code(ERROR_WRITE_FAULT, win32::category())
                    : win32::last_error_code();
            // What the write got onto the disk goes again: the file ends where it did.
            FILE_END_OF_FILE_INFO end{};
            end.EndOfFile = before;
            SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
            fail(error, folder_.path() / win32::widen(name_), "cannot write");
        }
        at += done;
        data.remove_prefix(done);
    }
}

void AppendFile::rename(std::string_view name) {
    const std::filesystem::path shown = folder_.path() / win32::widen(name_);
    // The right to rename comes with a handle of its own to the same file, for the moment of
    // the rename; it is refused while a reader that does not share deleting has it open.
    const win32::UniqueHandle renamer(
        ReOpenFile(handle_of(handle_), DELETE | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (renamer.get() == INVALID_HANDLE_VALUE)
        fail(win32::last_error_code(), shown, "cannot rename");
    const NTSTATUS status =
        nt::rename_in(renamer.get(), handle_of(folder_.native()), win32::widen(name), true);
    if (status < 0)
        fail(nt::error_of(status), shown, "cannot rename");
    name_ = std::string(name);
}

}  // namespace si::platform
