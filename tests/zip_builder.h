#pragma once

// A small ZIP writer for test fixtures. It writes exactly what it is given, so tests can make
// archives that ordinary tools refuse to: wrong checksums, unknown methods, encryption flags
// without encryption, link members, hostile names.
//
//   ZipBuilder()
//       .add("a.txt", "hello", ZipMethod::deflate)
//       .add_dir("docs/")
//       .add_symlink("link", "/etc/passwd")
//       .write(folder / "fixture.zip");
//
// For a damaged member, make it with `ZipBuilder::member`, spoil a field, and pass it to
// `add_raw`; `bytes()` cut short gives a truncated archive. Sizes are limited to 32 bits (no
// ZIP64).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace si::test {

// Compression methods by their ZIP numbers; any other number can be given to `add_raw`.
enum class ZipMethod : std::uint16_t {
    stored = 0,
    deflate = 8,
    bzip2 = 12,
    lzma = 14,  // LZMA1 with the 4-byte ZIP properties header and an end marker
    xz = 95,
};

// General-purpose flag bits.
inline constexpr std::uint16_t zip_flag_encrypted = 0x0001;
inline constexpr std::uint16_t zip_flag_lzma_end_marker = 0x0002;
inline constexpr std::uint16_t zip_flag_utf8 = 0x0800;

// Hosts in the "version made by" field; they decide how external attributes are read.
inline constexpr std::uint8_t zip_host_dos = 0;
inline constexpr std::uint8_t zip_host_unix = 3;

// One member exactly as it is written: nothing is computed from these fields.
struct ZipMember {
    std::string name;  // bytes as stored
    std::uint16_t method = 0;
    std::string data;  // stored bytes, already compressed
    std::uint32_t crc = 0;
    std::uint32_t size = 0;  // uncompressed size
    std::uint16_t flags = 0;
    std::uint8_t host = zip_host_unix;
    std::uint32_t external_attrs = 0;
    std::string extra;  // extra field, written in both the local and the central header
};

class ZipBuilder {
  public:
    // A regular file member holding `content`, compressed with `method`, with its true
    // checksum and size, Unix mode 0644, and the UTF-8 flag when the name is not ASCII.
    static ZipMember member(std::string name, std::string_view content,
                            ZipMethod method = ZipMethod::deflate);
    // A folder member (Unix mode 040755 and the MS-DOS folder bit); a trailing '/' is added
    // when missing.
    static ZipMember folder(std::string name);
    // A symbolic-link member (Unix mode 0120777) whose data is the link target.
    static ZipMember symlink(std::string name, std::string_view target);

    ZipBuilder& add(std::string name, std::string_view content,
                    ZipMethod method = ZipMethod::deflate);
    ZipBuilder& add_dir(std::string name);
    ZipBuilder& add_symlink(std::string name, std::string_view target);
    ZipBuilder& add_raw(ZipMember member);

    // The whole archive: local headers with data, central directory, end record.
    std::string bytes() const;
    // Writes bytes() to `path`; throws std::runtime_error on failure.
    void write(const std::filesystem::path& path) const;

    // The bytes a member with `method` stores for `content`.
    static std::string compress(std::string_view content, ZipMethod method);
    static std::uint32_t crc32(std::string_view content);

  private:
    std::vector<ZipMember> members_;
};

}  // namespace si::test
