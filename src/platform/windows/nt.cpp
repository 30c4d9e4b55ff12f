#include "platform/windows/nt.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace si::platform::nt {

namespace {

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr auto file_rename_information = static_cast<FILE_INFORMATION_CLASS>(10);

UNICODE_STRING counted(std::wstring_view text) {
    UNICODE_STRING string{};
    string.Buffer = const_cast<PWSTR>(text.data());
    string.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    string.MaximumLength = string.Length;
    return string;
}

// What the folder's listing says of `name`; INVALID_FILE_ATTRIBUTES when it has no such
// entry. A handle of its own: the search a handle makes keeps its first pattern.
DWORD listed_attributes(HANDLE folder, std::wstring_view name) {
    NTSTATUS status = 0;
    const win32::UniqueHandle listing =
        open_in(folder, L"", FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all, FILE_OPEN,
                FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, 0, status);
    if (status < 0)
        return INVALID_FILE_ATTRIBUTES;
    alignas(8) unsigned char buffer[sizeof(FILE_DIRECTORY_INFORMATION) + 520 * sizeof(wchar_t)];
    IO_STATUS_BLOCK io{};
    UNICODE_STRING pattern = counted(name);
    status = NtQueryDirectoryFile(listing.get(), nullptr, nullptr, nullptr, &io, buffer,
                                  sizeof buffer, FileDirectoryInformation, TRUE, &pattern, TRUE);
    if (status < 0)
        return INVALID_FILE_ATTRIBUTES;
    return reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer)->FileAttributes;
}

}  // namespace

std::error_code error_of(NTSTATUS status) {
    return {static_cast<int>(RtlNtStatusToDosError(status)), win32::category()};
}

win32::UniqueHandle open_in(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, ULONG attributes, NTSTATUS& status) {
    UNICODE_STRING object_name = counted(name);
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    status = NtCreateFile(
        &handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0)
        return win32::UniqueHandle(nullptr);
    return win32::UniqueHandle(handle);
}

bool is_reparse_point(HANDLE file, HANDLE folder, std::wstring_view name) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    const DWORD listed = listed_attributes(folder, name);
    return listed != INVALID_FILE_ATTRIBUTES && (listed & FILE_ATTRIBUTE_REPARSE_POINT);
}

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

NTSTATUS rename_in(HANDLE file, HANDLE folder, std::wstring_view name, bool replace) {
    // FILE_RENAME_INFORMATION of the native call, which (unlike SetFileInformationByHandle
    // under Wine) takes the folder handle the new name is relative to.
    struct RenameInformation {
        BOOLEAN ReplaceIfExists;
        HANDLE RootDirectory;
        ULONG FileNameLength;
        WCHAR FileName[1];
    };
    std::vector<unsigned char> buffer(sizeof(RenameInformation) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()),
                                file_rename_information);
}

}  // namespace si::platform::nt
