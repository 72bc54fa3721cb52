// The command's progress line: on standard error when that is a terminal
// (a pseudo-terminal here), never otherwise, never with --quiet, and never
// changing standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/command_fixture.h"

namespace {

using cli_testing::Command;

struct TerminalRun {
    int status = -1;
    std::string terminal;  // what the command wrote to its terminal
    std::string out;
};

class Progress : public Command {
protected:
    // Runs the command with its standard error on a new pseudo-terminal,
    // which is also its controlling terminal, standard output into
    // out.txt and standard input from /dev/null.
    TerminalRun run_on_terminal(const std::vector<std::string>& args) const {
        TerminalRun r;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        if (master < 0) return r;
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        const std::string slave_name = ptsname(master);
        const std::string out_path = (dir_ / "out.txt").string();
        std::vector<std::string> words{VELMAR_CLI_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int slave = open(slave_name.c_str(), O_RDWR);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (slave < 0 || out < 0 || in < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(slave, 2);
            close(master);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Reading ends once the command has closed the terminal (EIO).
        char buffer[4096];
        while (true) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                r.terminal.append(buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        close(master);
        int raw = 0;
        waitpid(pid, &raw, 0);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = cli_testing::slurp(dir_ / "out.txt");
        return r;
    }

    // A random n x n table.
    std::string table(int n) const {
        std::mt19937 g(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::ostringstream text;
        text.precision(17);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) text << u(g) << (j + 1 < n ? " " : "\n");
        }
        return file("a.txt", text.str());
    }
};

TEST_F(Progress, TerminalShowsEachStageInOrderAndEndsErased) {
    const std::string a = table(150);
    const TerminalRun shown = run_on_terminal({"--summary", a});
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    // Every state of the line starts at the line's start and clears what
    // an earlier, longer state left.
    std::size_t at = 0;
    for (const char* stage : {"velmar: reading ", ", Schur form ", ", split ", ", figures ",
                              ", writing "}) {
        const std::size_t found = shown.terminal.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage << " missing after " << at << " in\n"
                                            << shown.terminal;
        at = found;
    }
    // The finished stage shows its elapsed time (whatever a loaded machine
    // makes of it) before the next stage's name.
    EXPECT_TRUE(std::regex_search(shown.terminal,
                                  std::regex("\rvelmar: reading [0-9]+\\.[0-9] s, Schur form ")))
        << shown.terminal;
    const std::string erased = "\r\033[K";
    ASSERT_GE(shown.terminal.size(), erased.size());
    EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - erased.size()), erased);
    // Nothing but the line: no line end, no message.
    EXPECT_EQ(shown.terminal.find('\n'), std::string::npos) << shown.terminal;

    // The same results on standard output as without the line.
    const cli_testing::Outcome plain = run({"--summary", a});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");  // standard error is a file here: no line
    EXPECT_EQ(shown.out, plain.out);
}

TEST_F(Progress, QuietSilencesTheLineOnATerminal) {
    const TerminalRun quiet = run_on_terminal({"--quiet", "--summary", table(40)});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.terminal, "");
    EXPECT_NE(quiet.out.find("Block sizes:"), std::string::npos);
}

TEST_F(Progress, ErrorsAndWarningsAreWrittenOnAnErasedLine) {
    // A warning of the module (prescribed mode, equal eigenvalues), then an
    // input error: each message starts at the start of a cleared line.
    const std::string jordan = file("j.txt", "2 1\n0 2\n");
    const TerminalRun warned = run_on_terminal({"--blocks", "1,1", jordan});
    ASSERT_EQ(warned.status, 0) << warned.terminal;
    EXPECT_NE(warned.terminal.find("\r\033[Kwarning: velmar:InaccurateResult: "), std::string::npos)
        << warned.terminal;

    const std::string ragged = file("r.txt", "1 2\n3\n");
    const TerminalRun failed = run_on_terminal({ragged});
    ASSERT_EQ(failed.status, 1);
    EXPECT_NE(failed.terminal.find("\r\033[Kvelmar:InputFile: "), std::string::npos)
        << failed.terminal;
}

}  // namespace
