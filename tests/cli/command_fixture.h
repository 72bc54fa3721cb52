// A scratch directory per test and the velmar command run as a process in
// it, for the suites that drive the command from outside.
#ifndef VELMAR_TESTS_CLI_COMMAND_FIXTURE_H
#define VELMAR_TESTS_CLI_COMMAND_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/matrix_io.h"

namespace cli_testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit status; -1 when ended by a signal
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shell word that stands for exactly `s`.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command line that runs velmar with the arguments.
inline std::string velmar(const std::vector<std::string>& args) {
    std::string command = quote(VELMAR_CLI_PATH);
    for (const std::string& a : args) command += " " + quote(a);
    return command;
}

// The names in a directory, hidden ones included.
inline std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class Command : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmar-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string file(const std::string& name, const std::string& text) const {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Runs a shell script; what it writes to its standard output and error
    // comes back (a script may redirect the command's streams itself).
    Outcome shell(const std::string& script) const {
        const std::string command = "sh -c " + quote(script) + " > " +
                                    quote((dir_ / "out.txt").string()) + " 2> " +
                                    quote((dir_ / "err.txt").string());
        const int raw = std::system(command.c_str());
        Outcome r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(dir_ / "out.txt");
        r.err = slurp(dir_ / "err.txt");
        return r;
    }

    // Runs the command with the arguments and the given standard input.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") const {
        return shell(velmar(args) + " < " + quote(file("stdin.txt", input)));
    }

    velmar_cli::ParsedMatrix read_result(const std::string& name) const {
        velmar_cli::ParsedMatrix m;
        velmar_cli::ParseError e;
        EXPECT_TRUE(velmar_cli::parse_matrix(slurp(dir_ / "results" / name), m, e))
            << name << ": " << e.message;
        return m;
    }

    std::string results() const { return (dir_ / "results").string(); }

    fs::path dir_;
};

}  // namespace cli_testing

#endif  // VELMAR_TESTS_CLI_COMMAND_FIXTURE_H
