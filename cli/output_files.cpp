#include "cli/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmar_cli {
namespace {

std::string system_reason(int error) { return std::strerror(error); }

bool exists(const std::string& path, struct stat* info = nullptr) {
    struct stat s;
    if (::lstat(path.c_str(), &s) != 0) return false;
    if (info != nullptr) *info = s;
    return true;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes `dir` and its missing parents, outermost first, and lists what it
// made in `created`.
bool make_directories(const std::string& dir, std::vector<std::string>& created,
                      std::string& why) {
    struct stat info;
    if (exists(dir, &info)) {
        if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
        why = "cannot write into '" + dir + "': " + system_reason(ENOTDIR);
        return false;
    }
    std::vector<std::string> missing;
    for (std::string at = dir; !exists(at); at = parent_of(at)) {
        missing.push_back(at);
        if (at == "/" || at == ".") break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            why = "cannot create directory '" + *it + "': " + system_reason(errno);
            for (auto made = created.rbegin(); made != created.rend(); ++made) {
                ::rmdir(made->c_str());
            }
            created.clear();
            return false;
        }
        created.push_back(*it);
    }
    return true;
}

// Creates a new file of a name no other file has, beside `target`, with the
// permissions an ordinary new file gets; -1 on failure (errno set).
int create_unique(const std::string& dir, const std::string& name, const char* kind,
                  std::string& path) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir + "/." + name + "." + kind + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A name no file has yet, for a hard link to an existing file.
bool link_unique(const std::string& target, const std::string& dir, const std::string& name,
                 std::string& path) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir + "/." + name + ".old-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++);
        if (::link(target.c_str(), path.c_str()) == 0) return true;
        if (errno != EEXIST) break;
    }
    path.clear();
    return false;
}

struct Pending {
    std::string target;
    std::string temp;    // the complete new contents, until renamed
    std::string backup;  // a hard link to the earlier file, if any
    bool had_target = false;
    bool replaced = false;
};

// Puts the directory back as it was: earlier files restored, new ones and
// temporary ones removed, created directories removed.
void undo(std::vector<Pending>& pending, const std::vector<std::string>& created) {
    for (Pending& p : pending) {
        if (p.replaced) {
            if (!p.backup.empty()) {
                if (::rename(p.backup.c_str(), p.target.c_str()) == 0) p.backup.clear();
            } else if (!p.had_target) {
                ::unlink(p.target.c_str());
            }
        }
        if (!p.temp.empty() && !p.replaced) ::unlink(p.temp.c_str());
        if (!p.backup.empty()) ::unlink(p.backup.c_str());
    }
    for (auto made = created.rbegin(); made != created.rend(); ++made) ::rmdir(made->c_str());
}

}  // namespace

bool FdSink::emit(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd_, data, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            reason_ = system_reason(errno);
            return false;
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool write_result_files(const std::string& given_dir, const std::vector<ResultFile>& files,
                        std::string& why) {
    std::string dir = given_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

    std::vector<std::string> created;
    if (!make_directories(dir, created, why)) return false;

    std::vector<Pending> pending(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        Pending& p = pending[k];
        p.target = dir + "/" + files[k].name;
        struct stat info;
        p.had_target = exists(p.target, &info);
        if (p.had_target && S_ISDIR(info.st_mode)) {
            why = "cannot replace '" + p.target + "': " + system_reason(EISDIR);
            undo(pending, created);
            return false;
        }
    }

    for (std::size_t k = 0; k < files.size(); ++k) {
        Pending& p = pending[k];
        const int fd = create_unique(dir, files[k].name, "tmp", p.temp);
        if (fd < 0) {
            why = "cannot create a file in '" + dir + "': " + system_reason(errno);
            p.temp.clear();
            undo(pending, created);
            return false;
        }
        FdSink sink(fd);
        write_matrix_market(sink, files[k].matrix);
        std::string failure;
        if (!sink.flush()) failure = sink.reason();
        // fsync is refused with EINVAL by file systems that cannot sync;
        // there the data is as safe as the file system makes it.
        if (failure.empty() && ::fsync(fd) != 0 && errno != EINVAL) failure = system_reason(errno);
        if (::close(fd) != 0 && failure.empty()) failure = system_reason(errno);
        if (!failure.empty()) {
            why = "cannot write '" + p.target + "': " + failure;
            undo(pending, created);
            return false;
        }
    }

    for (std::size_t k = 0; k < files.size(); ++k) {
        Pending& p = pending[k];
        if (p.had_target) link_unique(p.target, dir, files[k].name, p.backup);
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        Pending& p = pending[k];
        if (::rename(p.temp.c_str(), p.target.c_str()) != 0) {
            why = "cannot put '" + p.target + "' in place: " + system_reason(errno);
            undo(pending, created);
            return false;
        }
        p.replaced = true;
    }
    for (Pending& p : pending) {
        if (!p.backup.empty()) ::unlink(p.backup.c_str());
    }
    // Make the new names durable too; a directory that cannot be synced is
    // left to the file system.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

}  // namespace velmar_cli
