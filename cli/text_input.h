// The text of an input matrix, line by line, from memory or from a file
// descriptor read in chunks.
//
// A line ends at a line feed, a carriage return followed by a line feed, or
// a carriage return alone (old Macintosh files), so files with any of these
// line ends read the same. A UTF-8 byte-order mark at the very start of the
// input is skipped. Two things end the reading with a failure that names
// the line: a line longer than kMaxLineBytes (so that a never-ending line,
// or a file without line ends, is refused after a bounded read instead of
// filling the memory), and a NUL byte, which no text holds (so `/dev/zero`
// or a binary file is refused at once). A failure of the system's read is
// reported with the system's reason.
#ifndef VELMAR_CLI_TEXT_INPUT_H
#define VELMAR_CLI_TEXT_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar_cli {

// The longest line the readers accept, line end excluded: 4 MiB, room for a
// table row of the largest order the command handles (see kMaxOrder in
// matrix_io.h) at 128 bytes per entry.
constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

// Bytes asked of the system per read of a descriptor.
constexpr std::size_t kReadChunkBytes = std::size_t{256} << 10;

class TextInput {
public:
    // Reads `text`, which must outlive this object; lines are views into it.
    explicit TextInput(std::string_view text);
    // Reads the descriptor from its current position up to its end. The
    // descriptor stays open and belongs to the caller. `size_hint` is the
    // number of bytes the input is known to hold (a regular file's size),
    // or 0 when it is not known. Each read asks for at most `chunk_bytes`
    // (smaller chunks only serve tests of the chunk boundaries).
    explicit TextInput(int fd, std::uint64_t size_hint = 0,
                       std::size_t chunk_bytes = kReadChunkBytes);

    TextInput(const TextInput&) = delete;
    TextInput& operator=(const TextInput&) = delete;

    // The next line without its line end. False at the end of the input and
    // on a failure; failed() tells them apart. The view stays valid until
    // the next call.
    bool next_line(std::string_view& line);
    // Makes the next call of next_line return the line it returned last
    // once more. Allowed once after each successful next_line.
    void unread_line();

    // The number of the line last returned, counting from 1 (0 before the
    // first), or of the line where the failure happened.
    int line_number() const { return line_number_; }
    // The number a line after the last one would have: the line where a
    // truncated input ends.
    int end_line_number() const { return line_number_ + (ended_at_line_end_ ? 1 : 0); }

    bool failed() const { return !failure_.empty(); }
    // Why reading stopped: "the line is longer than ..." or "the line holds
    // a NUL byte ..." (at line_number()), or the system's reason for a read
    // error.
    const std::string& failure() const { return failure_; }
    // True when the failure is the system's (a read error), not the text's.
    bool read_error() const { return read_error_; }

    // Bytes the whole input is known to hold: the text's size, or the
    // size_hint given; 0 when unknown.
    std::uint64_t size_hint() const { return size_hint_; }

private:
    bool fill();  // reads more of the descriptor; false at its end or on failure
    void fail(std::string why, bool read_error);

    int fd_ = -1;
    std::size_t chunk_bytes_ = kReadChunkBytes;
    std::string_view text_;      // the memory input, or the buffered part of fd_'s
    std::vector<char> buffer_;   // fd_'s bytes not yet consumed are buffer_[begin_, end_)
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_eof_ = false;
    bool started_ = false;       // the byte-order mark has been looked for
    bool skip_line_feed_ = false;  // the last line ended in a carriage return
    bool ended_at_line_end_ = true;
    std::size_t last_begin_ = 0;  // where the last returned line started
    bool can_unread_ = false;
    int line_number_ = 0;
    std::uint64_t size_hint_ = 0;
    std::string failure_;
    bool read_error_ = false;
};

}  // namespace velmar_cli

#endif  // VELMAR_CLI_TEXT_INPUT_H
