#include "transfer/body_file.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace si {

namespace {

// libcurl hands the body over in pieces of up to 256 KiB; writes of this size are fewer and
// larger than its pieces, and no slower than larger ones.
constexpr std::size_t buffer_size = 256 * 1024;

std::string hash_error(const std::string& reason) {
    return "Cannot compute the download's SHA-256: " + reason;
}

}  // namespace

BodyFile::BodyFile(const platform::Folder& folder, std::string name, bool hash,
                   std::vector<char>& buffer)
    : folder_(folder), name_(std::move(name)), buffer_(buffer), hash_wanted_(hash) {
    if (hash) {
        try {
            hash_.emplace();
        } catch (const std::exception& e) {
            throw FetchError(hash_error(e.what()));
        }
    }
}

bool BodyFile::start() noexcept {
    try {
        file_.emplace(folder_, name_);
        buffer_.resize(buffer_size);
        return true;
    } catch (const std::exception& e) {
        failure_ = e.what();
        return false;
    }
}

bool BodyFile::append(const char* data, std::size_t size) noexcept {
    note(data, size);
    for (std::size_t done = 0; done < size;) {
        if (buffered_ == buffer_.size() && !flush())
            return false;
        const std::size_t part = std::min(size - done, buffer_.size() - buffered_);
        std::copy_n(data + done, part, buffer_.data() + buffered_);
        buffered_ += part;
        done += part;
    }
    return true;
}

bool BodyFile::flush() noexcept {
    try {
        if (buffered_ > 0)
            file_->write(buffer_.data(), buffered_);
        buffered_ = 0;
        return true;
    } catch (const std::exception& e) {
        failure_ = e.what();
        return false;
    }
}

void BodyFile::note(const char* data, std::size_t size) noexcept {
    constexpr std::size_t kept = 8;
    if (first_bytes_.size() < kept)
        first_bytes_.append(data, std::min(size, kept - first_bytes_.size()));
    if (hash_) {
        try {
            hash_->update(data, size);
        } catch (const std::exception& e) {
            hash_failure_ = e.what();
            hash_.reset();
        }
    }
}

ReceivedBody BodyFile::received(std::string content_type) {
    ReceivedBody body;
    body.first_bytes = first_bytes_;
    body.size = file_->size();
    body.content_type = std::move(content_type);
    if (hash_wanted_) {
        if (!hash_)
            throw FetchError(hash_error(hash_failure_));
        try {
            body.sha256 = hash_->hex_digest();
        } catch (const std::exception& e) {
            throw FetchError(hash_error(e.what()));
        }
    }
    return body;
}

void BodyFile::commit() {
    try {
        file_->commit();
    } catch (const std::system_error& e) {
        throw FetchError(e.what());
    }
}

}  // namespace si
