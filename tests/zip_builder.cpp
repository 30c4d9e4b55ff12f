#include "zip_builder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace si::test {

namespace {

// Every member carries the same timestamp, 2024-01-01 00:00:00 in MS-DOS form.
constexpr std::uint16_t dos_time = 0;
constexpr std::uint16_t dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1;

void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

std::uint16_t size16(std::size_t size, const char* what) {
    if (size > 0xffff)
        throw std::length_error(std::string("ZIP ") + what + " longer than 65535 bytes");
    return static_cast<std::uint16_t>(size);
}

std::uint32_t size32(std::size_t size, const char* what) {
    if (size > 0xffffffffu)
        throw std::length_error(std::string("ZIP ") + what + " needs ZIP64");
    return static_cast<std::uint32_t>(size);
}

std::uint16_t version_needed(std::uint16_t method) {
    switch (method) {
        case 12:
            return 46;
        case 14:
            return 63;
        case 95:
            return 63;
        default:
            return 20;
    }
}

std::string deflate_raw(std::string_view content) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string bzip2(std::string_view content) {
    unsigned int length = static_cast<unsigned int>(content.size() + content.size() / 100 + 600);
    std::string out(length, '\0');
    const int result =
        BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(content.data()),
                                 static_cast<unsigned int>(content.size()), 9, 0, 0);
    if (result != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(length);
    return out;
}

// ZIP's LZMA: LZMA SDK version (2 bytes), properties size (2 bytes), the 5 properties bytes,
// then a raw LZMA1 stream. liblzma's raw LZMA1 encoder always ends with an end marker.
std::string lzma_zip(std::string_view content) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6))
        throw std::runtime_error("lzma_lzma_preset failed");
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    std::uint8_t properties[5];
    if (lzma_properties_encode(filters, properties) != LZMA_OK)
        throw std::runtime_error("lzma_properties_encode failed");
    std::string out = {9, 20, 5, 0};
    out.append(reinterpret_cast<const char*>(properties), sizeof properties);

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        throw std::runtime_error("lzma_raw_encoder failed");
    const std::size_t header = out.size();
    out.resize(header + content.size() + content.size() / 2 + 1024);
    stream.next_in = reinterpret_cast<const std::uint8_t*>(content.data());
    stream.avail_in = content.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data() + header);
    stream.avail_out = out.size() - header;
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    out.resize(header + stream.total_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        throw std::runtime_error("LZMA1 encoding failed");
    return out;
}

std::string xz(std::string_view content) {
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    std::size_t length = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const std::uint8_t*>(content.data()),
                                content.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                &length, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma_easy_buffer_encode failed");
    out.resize(length);
    return out;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

}  // namespace

std::uint32_t ZipBuilder::crc32(std::string_view content) {
    return static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0),
                                              reinterpret_cast<const Bytef*>(content.data()),
                                              static_cast<uInt>(content.size())));
}

std::string ZipBuilder::compress(std::string_view content, ZipMethod method) {
    switch (method) {
        case ZipMethod::stored:
            return std::string(content);
        case ZipMethod::deflate:
            return deflate_raw(content);
        case ZipMethod::bzip2:
            return bzip2(content);
        case ZipMethod::lzma:
            return lzma_zip(content);
        case ZipMethod::xz:
            return xz(content);
    }
    throw std::invalid_argument("unknown ZipMethod");
}

ZipMember ZipBuilder::member(std::string name, std::string_view content, ZipMethod method) {
    ZipMember m;
    m.flags = is_ascii(name) ? 0 : zip_flag_utf8;
    if (method == ZipMethod::lzma)
        m.flags |= zip_flag_lzma_end_marker;
    m.name = std::move(name);
    m.method = static_cast<std::uint16_t>(method);
    m.data = compress(content, method);
    m.crc = crc32(content);
    m.size = size32(content.size(), "member");
    m.external_attrs = 0100644u << 16;
    return m;
}

ZipBuilder& ZipBuilder::add(std::string name, std::string_view content, ZipMethod method) {
    return add_raw(member(std::move(name), content, method));
}

ZipMember ZipBuilder::folder(std::string name) {
    if (name.empty() || name.back() != '/')
        name.push_back('/');
    ZipMember m = member(std::move(name), "", ZipMethod::stored);
    m.external_attrs = (040755u << 16) | 0x10;
    return m;
}

ZipMember ZipBuilder::symlink(std::string name, std::string_view target) {
    ZipMember m = member(std::move(name), target, ZipMethod::stored);
    m.external_attrs = 0120777u << 16;
    return m;
}

ZipBuilder& ZipBuilder::add_dir(std::string name) {
    return add_raw(folder(std::move(name)));
}

ZipBuilder& ZipBuilder::add_symlink(std::string name, std::string_view target) {
    return add_raw(symlink(std::move(name), target));
}

ZipBuilder& ZipBuilder::add_raw(ZipMember member) {
    members_.push_back(std::move(member));
    return *this;
}

std::string ZipBuilder::bytes() const {
    std::string out;
    std::string central;
    for (const ZipMember& m : members_) {
        const std::uint32_t offset = size32(out.size(), "archive");
        const std::uint16_t name_length = size16(m.name.size(), "name");
        const std::uint16_t extra_length = size16(m.extra.size(), "extra field");
        const std::uint32_t stored_size = size32(m.data.size(), "member");
        const std::uint16_t needed = version_needed(m.method);

        put32(out, 0x04034b50);
        put16(out, needed);
        put16(out, m.flags);
        put16(out, m.method);
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, m.crc);
        put32(out, stored_size);
        put32(out, m.size);
        put16(out, name_length);
        put16(out, extra_length);
        out += m.name;
        out += m.extra;
        out += m.data;

        put32(central, 0x02014b50);
        put16(central, (std::uint16_t{m.host} << 8) | 63);
        put16(central, needed);
        put16(central, m.flags);
        put16(central, m.method);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, m.crc);
        put32(central, stored_size);
        put32(central, m.size);
        put16(central, name_length);
        put16(central, extra_length);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk number
        put16(central, 0);  // internal attributes
        put32(central, m.external_attrs);
        put32(central, offset);
        central += m.name;
        central += m.extra;
    }
    const std::uint32_t central_offset = size32(out.size(), "archive");
    const std::uint16_t count = size16(members_.size(), "member count");
    out += central;

    put32(out, 0x06054b50);
    put16(out, 0);  // this disk
    put16(out, 0);  // disk with the central directory
    put16(out, count);
    put16(out, count);
    put32(out, size32(central.size(), "central directory"));
    put32(out, central_offset);
    put16(out, 0);  // comment length
    return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const {
    const std::string data = bytes();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace si::test
