#pragma once

// The native calls that open names relative to an opened folder, for the file layer and the
// file hold: kernel32 offers no way to name a file inside a folder handle.

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_hold.h"
#include "platform/windows/win32.h"

namespace si::platform::nt {

// The Win32 error for an NTSTATUS, as std::error_code of win32::category().
std::error_code error_of(NTSTATUS status);

// Opens `name` (one part) inside `folder` with NtCreateFile. Never follows a reparse point
// (FILE_OPEN_REPARSE_POINT is always added). `status` gets the call's result.
win32::UniqueHandle open_in(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, ULONG attributes, NTSTATUS& status);

// Whether the handle, or the folder entry of `name` in `folder`, is a reparse point (a
// junction, a symbolic link, a mount point). Both are asked: Windows tells it on the handle,
// Wine only in the folder's listing of the name (for the links of the Unix side).
bool is_reparse_point(HANDLE file, HANDLE folder, std::wstring_view name);

// The file's volume and 128-bit id where the system knows them (NTFS, ReFS), else the volume
// serial and 64-bit file index.
std::optional<FileIdentity> identity_of(HANDLE file);

// Renames the open `file` to `name` inside `folder`; an existing file of that name is replaced
// only when `replace`.
NTSTATUS rename_in(HANDLE file, HANDLE folder, std::wstring_view name, bool replace);

constexpr NTSTATUS status_name_collision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS status_name_not_found = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS status_path_not_found = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS status_not_a_directory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS status_file_is_a_directory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS status_sharing_violation = static_cast<NTSTATUS>(0xC0000043L);

}  // namespace si::platform::nt
