// The velmar command when its input or output fails it: --output replaces
// the three result files together or leaves the directory as it was (a
// directory in the way, a file size limit, a full device, an unwritable
// directory), standard output that cannot be written is an error, and
// input without bounds (a binary file, an endless line, more than the
// memory holds) is refused early with the right identifier.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/command_fixture.h"

namespace {

namespace fs = std::filesystem;
using cli_testing::Command;
using cli_testing::listing;
using cli_testing::Outcome;
using cli_testing::quote;
using cli_testing::slurp;
using cli_testing::velmar;

// An upper triangular n x n matrix with distinct eigenvalues; its T.mtx
// takes about 20*n^2 bytes.
std::string triangular(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            text += j < i ? "0 " : j == i ? std::to_string(i + 1) + " "
                                         : std::to_string(1.0 / (i + j + 1)) + " ";
        }
        text += "\n";
    }
    return text;
}

// The contents of every file in a directory.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> all;
    for (const std::string& name : cli_testing::listing(dir)) {
        all[name] = fs::is_directory(dir / name) ? "(directory)" : slurp(dir / name);
    }
    return all;
}

class OutputDirectory : public Command {
protected:
    // Results of an earlier run, which a failed run must leave alone.
    fs::path earlier_results(const fs::path& dir) const {
        fs::create_directories(dir);
        std::ofstream(dir / "T.mtx") << "earlier T\n";
        std::ofstream(dir / "B.mtx") << "earlier B\n";
        std::ofstream(dir / "blocks.mtx") << "earlier blocks\n";
        return dir;
    }
};

TEST_F(OutputDirectory, ReplacesTheEarlierFilesAndLeavesNoTemporaryOnes) {
    const fs::path out = earlier_results(dir_ / "results");
    const Outcome r = run({file("a.txt", triangular(5)), "--summary", "--output", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(out), (std::set<std::string>{"B.mtx", "T.mtx", "blocks.mtx"}));
    EXPECT_EQ(read_result("T.mtx").rows, 5);
    EXPECT_EQ(read_result("B.mtx").rows, 5);
    EXPECT_EQ(read_result("blocks.mtx").cols, 1);
}

// Before, T.mtx was replaced first and the command then failed on B.mtx.
TEST_F(OutputDirectory, DirectoryInTheWayLeavesEverythingAsItWas) {
    const fs::path out = earlier_results(dir_ / "results");
    fs::remove(out / "B.mtx");
    fs::create_directory(out / "B.mtx");
    const auto before = contents(out);
    const Outcome r = run({file("a.txt", triangular(5)), "--summary", "--output", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:OutputFile: cannot replace '" + (out / "B.mtx").string() +
                         "': Is a directory\n");
    EXPECT_EQ(contents(out), before);
}

// A write that fails midway (here at a file size limit, so that the test
// needs no privileges) removes the partly written file: before, T.mtx was
// left truncated in the middle of a number.
TEST_F(OutputDirectory, FailedWriteLeavesEverythingAsItWas) {
    const fs::path out = earlier_results(dir_ / "results");
    const auto before = contents(out);
    const Outcome r = shell("trap '' XFSZ; prlimit --fsize=4000 " +
                            velmar({file("a.txt", triangular(40)), "--summary", "--output",
                                    out.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:OutputFile: cannot write '" + (out / "T.mtx").string() +
                         "': File too large\n");
    EXPECT_EQ(contents(out), before);
}

TEST_F(OutputDirectory, DirectoriesMadeForAFailedRunAreRemoved) {
    const fs::path out = dir_ / "new" / "deeper";
    const Outcome r = shell("trap '' XFSZ; prlimit --fsize=4000 " +
                            velmar({file("a.txt", triangular(40)), "--summary", "--output",
                                    out.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir_ / "new"));
}

struct Unusable {
    const char* name;
    const char* output;  // under the scratch directory
    const char* message;  // after "velmar:OutputFile: ", with DIR for the scratch directory
};

void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }

class UnusableOutput : public OutputDirectory, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableOutput, IsAnErrorThatChangesNothing) {
    const Unusable& c = GetParam();
    file("plain.txt", "a file\n");
    auto before = contents(dir_);
    const Outcome r = run({"--summary", "--output", (dir_ / c.output).string()});
    EXPECT_EQ(r.status, 1);
    std::string message = c.message;
    message.replace(message.find("DIR"), 3, dir_.string());
    EXPECT_EQ(r.err, "velmar:OutputFile: " + message + "\n");
    auto after = contents(dir_);
    for (const char* own : {"out.txt", "err.txt", "stdin.txt"}) after.erase(own);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnusableOutput,
    ::testing::Values(
        Unusable{"a_file", "plain.txt", "cannot write into 'DIR/plain.txt': Not a directory"},
        Unusable{"under_a_file", "plain.txt/sub",
                 "cannot create directory 'DIR/plain.txt/sub': Not a directory"}),
    [](const ::testing::TestParamInfo<Unusable>& p) { return std::string(p.param.name); });

// A small tmpfs of its own, for a device that fills up or cannot be written;
// mounting needs root, and the tests skip without it.
class MountedOutput : public OutputDirectory {
protected:
    bool mount_tmpfs(const char* options) {
        mount_point_ = dir_ / "mnt";
        fs::create_directory(mount_point_);
        mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options) == 0;
        return mounted_;
    }
    void TearDown() override {
        if (mounted_) ::umount(mount_point_.c_str());
        OutputDirectory::TearDown();
    }
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(MountedOutput, FullDeviceLeavesEverythingAsItWas) {
    if (!mount_tmpfs("size=16k")) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path out = earlier_results(mount_point_);
    const auto before = contents(out);
    const Outcome r = run({file("a.txt", triangular(40)), "--summary", "--output", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:OutputFile: cannot write '" + (out / "T.mtx").string() +
                         "': No space left on device\n");
    EXPECT_EQ(contents(out), before);
}

TEST_F(MountedOutput, ReadOnlyDirectoryIsAnError) {
    if (!mount_tmpfs("size=16k")) GTEST_SKIP() << "mounting a tmpfs needs root";
    earlier_results(mount_point_);
    ASSERT_EQ(::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto before = contents(mount_point_);
    const Outcome r = run({"--summary", "--output", mount_point_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:OutputFile: cannot create a file in '" + mount_point_.string() +
                         "': Read-only file system\n");
    EXPECT_EQ(contents(mount_point_), before);
}

// ---- Standard output -------------------------------------------------------------

struct Printing {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Printing& c, std::ostream* os) { *os << c.name; }

class FullStandardOutput : public Command, public ::testing::WithParamInterface<Printing> {};

// Before, all of these exited 0 with the output lost.
TEST_P(FullStandardOutput, IsAnError) {
    file("a.txt", "2 1\n0 3\n");
    const Outcome r = shell("cd " + quote(dir_.string()) + " && " + velmar(GetParam().args) +
                            " > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:OutputFile: cannot write standard output: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FullStandardOutput,
    ::testing::Values(Printing{"help", {"--help"}}, Printing{"version", {"--version"}},
                      Printing{"results", {"a.txt"}}, Printing{"summary", {"--summary", "a.txt"}},
                      Printing{"built_in_example", {}}),
    [](const ::testing::TestParamInfo<Printing>& p) { return std::string(p.param.name); });

// ---- Input without bounds ----------------------------------------------------------

// Each runs under a memory limit and a time limit, so that a reader that
// grows without bound fails the test instead of the machine. One BLAS
// thread keeps the command's own footprint well inside the limit. Under the
// sanitizers, whose shadow memory needs far more address space than any
// such limit, only the time limit is set, and the tests that are about the
// limit itself are skipped.
#ifdef VELMAR_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string limited(const std::string& command, const char* bytes = "1000000000") {
    if (kSanitized) return "timeout 60 " + command;
    return std::string("OPENBLAS_NUM_THREADS=1 prlimit --as=") + bytes + " timeout 60 " + command;
}

// Before, /dev/zero grew at about 1 GB/s until the memory ran out.
TEST_F(Command, BinaryInputIsRefusedAtOnce) {
    const Outcome r = shell(limited(velmar({"/dev/zero"})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:InputFile: '/dev/zero', line 1: the line holds a NUL byte, which no "
                     "text does (is this a binary file?)\n");
}

TEST_F(Command, EndlessLineIsRefusedAfterTheBound) {
    const Outcome r = shell("yes '1 ' | tr -d '\\n' | " + limited(velmar({"-"})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmar:InputFile: standard input, line 1: the line is longer than 4194304 "
                     "bytes, the most one line may hold\n");
}

// A table larger than the memory holds, whose order nothing tells in
// advance (endless rows through a named pipe): before, the message was
// "cannot read".
TEST_F(Command, InputBeyondTheMemoryIsOutOfMemory) {
    if (kSanitized) GTEST_SKIP() << "needs an address-space limit, which the sanitizers cannot run under";
    const std::string fifo = (dir_ / "big").string();
    const Outcome r = shell(
        "mkfifo " + quote(fifo) + " && (timeout 60 sh -c " +
        quote("yes \"$(printf '1 %.0s' $(seq 5000))\" > " + quote(fifo)) + " &) && " +
        limited(velmar({fifo}), "600000000"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("velmar:OutOfMemory: out of memory while reading '" + fifo + "'", 0), 0u)
        << r.err;
}

// The figure "N MB" or "N.N GB" after `before` in a message, in bytes; -1
// when there is none.
double bytes_after(const std::string& text, const std::string& before) {
    const std::size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    const double value = std::strtod(text.c_str() + at + before.size(), &end);
    const std::string unit(end, std::min<std::size_t>(3, std::strlen(end)));
    return unit == " GB" ? value * 1e9 : unit == " MB" ? value * 1e6 : unit == " kB" ? value * 1e3 : -1;
}

// A coordinate file is small, but the block diagonalization of its dense
// matrix need not be: a 60-byte file asked for 34 GB, which Linux grants
// without backing, and the kernel killed the command on a 24 GB machine.
// The run's peak is compared with what the limits leave as soon as the size
// line is read, before anything of that size is allocated, and the message
// gives both figures. `setup` (run as root in a mount namespace of its own,
// so that nothing outside it changes) makes the limit the system reports;
// an address-space limit well below A itself keeps a reading that would
// allocate A anyway from taking the machine's memory. With one BLAS thread
// the room kept for the numeric libraries is 144 MiB of address space or
// 24 MiB of resident memory; where the limit does not depend on what the
// process has mapped, the figure is exact.
struct SystemLimit {
    const char* name;
    const char* setup;       // shell commands; "" for none
    const char* limits;      // prlimit's options
    const char* limited_by;  // what the message names
    double least;            // bytes the limit leaves at least (as the message rounds them)
    double most;             // and at most
};

void PrintTo(const SystemLimit& c, std::ostream* os) { *os << c.name; }

class SystemLimits : public Command, public ::testing::WithParamInterface<SystemLimit> {};

TEST_P(SystemLimits, RunBeyondTheLimitIsRefusedAtTheSizeLine) {
    const SystemLimit& c = GetParam();
    if (kSanitized) GTEST_SKIP() << "needs an address-space limit, which the sanitizers cannot run under";
    std::string command = "env OPENBLAS_NUM_THREADS=1 prlimit " + std::string(c.limits) +
                          " timeout 60 " + velmar({"--summary", file("a.mtx",
                          "%%MatrixMarket matrix coordinate real general\n"
                          "20000 20000 1\n1 1 5\n")});
    if (*c.setup != '\0') {
        if (geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0) {
            GTEST_SKIP() << "needs root and a mount namespace of its own";
        }
        command = "unshare --mount sh -ec " + quote(std::string(c.setup) + "\nexec " + command);
    }
    const Outcome r = shell("cd " + quote(dir_.string()) + " && " + command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string head = "velmar:OutOfMemory: '" + (dir_ / "a.mtx").string() +
                             "', line 2: a 20000x20000 real A needs 12.8 GB at the command's "
                             "peak (A, the block diagonalization and the figures), and ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" can be obtained (" + std::string(c.limited_by) +
                         ", less room for the numeric libraries)\n"),
              std::string::npos) << r.err;
    const double obtainable = bytes_after(r.err, head);
    EXPECT_GE(obtainable, c.least) << r.err;
    EXPECT_LE(obtainable, c.most) << r.err;
}

// Every run calls the BLAS's level-3 routines, whose first call maps
// OpenBLAS's 128 MiB buffer; under an address-space limit that leaves no
// room for it, OpenBLAS's allocator retried for ever, and even the 6x6
// built-in example hung until the time limit. Now it is refused at once.
TEST_F(Command, RunWithoutRoomForTheBlasBufferIsRefused) {
    if (kSanitized) GTEST_SKIP() << "needs an address-space limit, which the sanitizers cannot run under";
    const Outcome r = shell("OPENBLAS_NUM_THREADS=1 prlimit --as=150000000 timeout 60 " + velmar({}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("velmar:OutOfMemory: the built-in example: a 6x6 real A needs ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(" can be obtained (RLIMIT_AS, less room for the numeric libraries)\n"),
              std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Memory, SystemLimits,
    ::testing::Values(
        // 1 GB less 144 MiB, less the address space the command maps
        // (about 46 MB: its libraries' code counts).
        SystemLimit{"address_space", "", "--as=1000000000", "RLIMIT_AS", 700e6, 849e6},
        // The data segments count, not the address space: 1 GB less 144 MiB
        // less about 1 MB of data is 848 MB; charged against the address
        // space it would be some 45 MB less.
        SystemLimit{"data", "", "--as=2000000000 --data=1000000000", "RLIMIT_DATA", 830e6, 849e6},
        // What the kernel says it can give without swapping: 409.6 MB less
        // 24 MiB, exactly.
        SystemLimit{"available_memory",
                    "printf 'MemTotal: 1000000 kB\\nMemAvailable: 400000 kB\\n' > meminfo\n"
                    "mount --bind meminfo /proc/meminfo",
                    "--as=2000000000", "MemAvailable", 384e6, 384e6},
        // A memory cgroup's limit less what it holds (v1 or v2 files, as
        // the process's cgroup line names them), less 24 MiB: 374.8 MB.
        SystemLimit{"cgroup",
                    "entry=$(awk -F: '$2 == \"\" || $2 ~ /(^|,)memory(,|$)/ { print; exit }' "
                    "/proc/self/cgroup)\n"
                    "controllers=$(echo \"$entry\" | cut -d: -f2)\n"
                    "path=$(echo \"$entry\" | cut -d: -f3-)\n"
                    "mount -t tmpfs none /sys/fs/cgroup\n"
                    "if [ -z \"$controllers\" ]; then d=/sys/fs/cgroup$path; "
                    "limit=memory.max; used=memory.current;\n"
                    "else d=/sys/fs/cgroup/memory$path; limit=memory.limit_in_bytes; "
                    "used=memory.usage_in_bytes; fi\n"
                    "mkdir -p \"$d\"; echo 500000000 > \"$d/$limit\"; echo 100000000 > \"$d/$used\"",
                    "--as=2000000000", "the cgroup's memory.max", 375e6, 375e6}),
    [](const ::testing::TestParamInfo<SystemLimit>& p) { return std::string(p.param.name); });

}  // namespace
