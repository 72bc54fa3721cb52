#include "cli/text_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmar_cli {

TextInput::TextInput(std::string_view text)
    : text_(text), end_(text.size()), at_eof_(true), size_hint_(text.size()) {}

TextInput::TextInput(int fd, std::uint64_t size_hint, std::size_t chunk_bytes)
    : fd_(fd), chunk_bytes_(chunk_bytes < 1 ? 1 : chunk_bytes), size_hint_(size_hint) {
    buffer_.resize(kReadChunkBytes);
    text_ = std::string_view(buffer_.data(), 0);
}

void TextInput::fail(std::string why, bool read_error) {
    failure_ = std::move(why);
    read_error_ = read_error;
    can_unread_ = false;
}

bool TextInput::fill() {
    if (at_eof_ || failed()) return false;
    // Keep the unconsumed bytes at the front, and make room for a chunk;
    // the buffer never grows much beyond the longest line accepted.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() - end_ < kReadChunkBytes / 2) {
        buffer_.resize(std::max(buffer_.size() * 2, end_ + kReadChunkBytes));
    }
    while (true) {
        // One chunk at a time, so that an overlong line is noticed after
        // reading at most a chunk beyond the bound.
        const std::size_t room = std::min(buffer_.size() - end_, chunk_bytes_);
        const ssize_t got = ::read(fd_, buffer_.data() + end_, room);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            text_ = std::string_view(buffer_.data(), end_);
            return true;
        }
        if (got == 0) {
            at_eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        fail(std::strerror(errno), true);
        return false;
    }
}

bool TextInput::next_line(std::string_view& line) {
    if (failed()) return false;
    can_unread_ = false;
    if (!started_) {
        while (end_ - begin_ < 3 && fill()) {
        }
        if (failed()) return false;
        if (text_.substr(begin_, 3) == "\xEF\xBB\xBF") begin_ += 3;
        started_ = true;
    }
    if (skip_line_feed_) {
        if (begin_ == end_) fill();
        if (failed()) return false;
        if (begin_ < end_ && text_[begin_] == '\n') ++begin_;
        skip_line_feed_ = false;
    }
    if (begin_ == end_ && !fill()) return false;

    // Look for the line end. NUL, line feed and carriage return are all at
    // most '\r', so most bytes are passed over by one comparison.
    std::size_t scan = begin_;
    while (true) {
        const char* data = text_.data();
        while (scan < end_) {
            const unsigned char c = static_cast<unsigned char>(data[scan]);
            if (c <= '\r' && (c == '\n' || c == '\r' || c == '\0')) break;
            ++scan;
        }
        if (scan - begin_ > kMaxLineBytes) {
            line_number_ += 1;
            fail("the line is longer than " + std::to_string(kMaxLineBytes) +
                     " bytes, the most one line may hold",
                 false);
            return false;
        }
        if (scan < end_) break;
        const std::size_t offset = scan - begin_;
        if (!fill()) {
            if (failed()) return false;
            // The last line has no line end.
            line = text_.substr(begin_, end_ - begin_);
            last_begin_ = begin_;
            begin_ = end_;
            ended_at_line_end_ = false;
            line_number_ += 1;
            can_unread_ = true;
            return true;
        }
        scan = begin_ + offset;  // fill() moves the bytes to the front
    }
    const char c = text_[scan];
    if (c == '\0') {
        line_number_ += 1;
        fail("the line holds a NUL byte, which no text does (is this a binary file?)", false);
        return false;
    }
    line = text_.substr(begin_, scan - begin_);
    last_begin_ = begin_;
    begin_ = scan + 1;
    skip_line_feed_ = c == '\r';
    ended_at_line_end_ = true;
    line_number_ += 1;
    can_unread_ = true;
    return true;
}

void TextInput::unread_line() {
    if (!can_unread_) return;
    begin_ = last_begin_;
    skip_line_feed_ = false;
    ended_at_line_end_ = true;
    line_number_ -= 1;
    can_unread_ = false;
}

}  // namespace velmar_cli
