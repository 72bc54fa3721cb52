// Where the velmar command writes: a file descriptor that reports why a
// write failed, and the result directory of --output, written as a whole
// or not at all.
#ifndef VELMAR_CLI_OUTPUT_FILES_H
#define VELMAR_CLI_OUTPUT_FILES_H

#include <string>
#include <vector>

#include "cli/matrix_io.h"

namespace velmar_cli {

// A sink on a file descriptor. It writes every byte (short writes and
// interruptions are retried) and keeps the system's reason for the first
// failure, after which nothing more is written. The descriptor is not
// closed.
class FdSink : public TextSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    // The system's reason for the failure ("No space left on device"), or
    // empty.
    const std::string& reason() const { return reason_; }

protected:
    bool emit(const char* data, std::size_t size) override;

private:
    int fd_;
    std::string reason_;
};

struct ResultFile {
    std::string name;  // the file name inside the directory
    MatrixView matrix;
};

// Writes each matrix to DIR/name in Matrix Market array format, all of them
// or none:
//  1. DIR is created when missing (with its missing parents);
//  2. a name that exists as a directory is refused before anything is
//     written (a rename cannot replace it);
//  3. each matrix goes to a new temporary file in DIR (".NAME.tmp-PID-K"),
//     which is flushed to the device (fsync) and closed, every step
//     checked;
//  4. only when all are complete are they renamed over their names, each
//     rename replacing one file at once; should a rename fail, the files
//     already replaced get their earlier contents back (from hard links
//     made just before, where the file system allows them).
// On any failure the temporary files are removed, the directories step 1
// made are removed again, DIR is left as it was, and `why` names the file
// and gives the system's reason. True on success.
bool write_result_files(const std::string& dir, const std::vector<ResultFile>& files,
                        std::string& why);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_OUTPUT_FILES_H
