#pragma once

// The files the program writes, and the folders it writes them into. Every file is created
// exclusively under a temporary name of ours (or, where the system can, under none), filled,
// and only then put under its name; a write that fails, or a program that ends meanwhile,
// leaves no part of it under a real name. Inside a folder opened here, names are looked up
// one part at a time in the opened folder itself, and a symbolic link, junction or other
// reparse point is never followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_hold.h"

namespace si::platform {

// What a name inside a folder holds, looked at without following a link.
struct EntryStatus {
    enum class Kind { none, file, folder, link, other };
    Kind kind = Kind::none;
    FileIdentity identity;   // of a file
    std::uint64_t size = 0;  // of a file
    // Seconds since the epoch of the last change of a file.
    std::int64_t modified = 0;
};

// Thrown when a name holds something other than what was asked for: a link (which is never
// followed), a file where a folder was wanted, a folder or device where a file was. what() is
// the reason alone ("is a symbolic link"), for the caller to say whose it is.
class WrongKind : public std::runtime_error {
  public:
    WrongKind(EntryStatus::Kind found, const std::string& reason)
        : std::runtime_error(reason), found(found) {}
    EntryStatus::Kind found;
};

// An open folder. Names inside it are single parts ("a.exe", never "sub/a.exe").
class Folder {
  public:
    // Opens the folder at `path`, which may itself be reached through links: that is where the
    // user keeps it. Throws std::system_error ("cannot open <path>: <reason>").
    explicit Folder(const std::filesystem::path& path);
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folder `name` inside this one, made when missing and `create` is set. Throws
    // WrongKind when the name holds a link or anything but a folder, std::system_error when the
    // system fails.
    Folder child(std::string_view name, bool create) const;
    EntryStatus status(std::string_view name) const;
    // The names inside it, without "." and ".."; names that have no UTF-8 form are left out.
    std::vector<std::string> names() const;
    // Deletes the file `name` if it is still the file `expected`; a link of that name is never
    // followed. Returns whether it was deleted.
    bool remove_file(std::string_view name, const FileIdentity& expected) const;

    const std::filesystem::path& path() const { return path_; }
    // A descriptor (POSIX) or a HANDLE (Windows).
    std::intptr_t native() const { return handle_; }

  private:
    Folder(std::filesystem::path path, std::intptr_t handle)
        : path_(std::move(path)), handle_(handle) {}
    void close() noexcept;

    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

// A new file on its way to a name in a folder.
class NewFile {
  public:
    // Creates an empty file in `folder` for the name `name`. It is created exclusively, so
    // nothing that is there already is ever opened. Throws std::system_error.
    NewFile(const Folder& folder, std::string name);
    // Unless committed, the file goes: its own temporary is removed, never a name.
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Throws std::system_error with the system's reason (a full disk, say).
    void write(const void* data, std::size_t size);
    // Which file it is: the same before and after it takes its name.
    const FileIdentity& identity() const { return identity_; }
    std::uint64_t size() const { return size_; }

    // Puts the whole file under its name: linked there when the name is free; when a file (or
    // a link) has it and `replace` is set, renamed over that once the new file's data is on the
    // disk, so a power cut leaves the older file or the newer one, never an empty one. A folder
    // under the name fails the commit. Throws std::system_error; the file is then discarded
    // and the name left as it was.
    void commit(bool replace = true) { commit(folder_, name_, replace); }
    // The same, under `name` in `to`: the folder it was made in or another of the same file
    // system (one inside it, say), which must outlive this object.
    void commit(const Folder& to, const std::string& name, bool replace = true);

  private:
    void discard() noexcept;

    const Folder& folder_;
    std::string name_;
    std::string temporary_;  // our own name for the file while it is written; empty for none
    const Folder* temporary_folder_ = &folder_;  // where `temporary_` is
    std::intptr_t handle_ = -1;
    FileIdentity identity_;
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

// A file that pieces are added to at its end, such as a log, in a folder that outlives it.
// Opened, or created when missing, under `name`; a link of that name is never followed, and
// anything but a regular file (a folder, a FIFO, a device) is refused at once, without
// waiting for a FIFO's other end. On Windows others may read the file while it is open here,
// but not write it; an open that finds another writer there tries again for about 0.2 s.
class AppendFile {
  public:
    // Throws WrongKind when the name holds a link or anything but a regular file,
    // std::system_error ("cannot open <path>: <reason>") when the system fails.
    AppendFile(const Folder& folder, std::string name);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Throws std::system_error.
    std::uint64_t size() const;
    // Adds all of `data` at the end, or none of it: what a failing write (a full disk) put
    // there is cut off again. Throws std::system_error with the system's reason.
    void append(std::string_view data);
    // Gives the file the name `name` in its folder, replacing the file that has it; it stays
    // open, and is appended to under its new name. Throws std::system_error.
    void rename(std::string_view name);
    // Whether `name()` still leads to the file held here: not once it has been removed, or
    // renamed or replaced by another program. Throws nothing.
    bool still_named() const noexcept;

    const std::string& name() const { return name_; }

  private:
    const Folder& folder_;
    std::string name_;
    std::intptr_t handle_ = -1;
    FileIdentity identity_;
};

// A hidden name of the form every temporary of ours takes: ".si-" and 16 random hex digits,
// then ".tmp".
std::string temporary_name();
// Whether `name` is one of ours, also as earlier versions of the program named them.
bool is_temporary_name(std::string_view name);

// Removes from `folder` and the folders inside it (never through a link) the temporaries that
// writes cut short by the end of a program left behind: regular files of temporary names, last
// changed longer than `age` ago (a write still going on changes its file far more often).
// Anything else stays, links and folders of such names included. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              std::chrono::hours age = std::chrono::hours(24));

}  // namespace si::platform
