// Starts a program the way a shell or a script would, and collects what it
// printed and how it ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct outcome {
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
    int wait_status;      // as waitpid reports it
    int exec_error = 0;   // errno of an execve that failed, else 0

    bool exited_with(int code) const;
    bool killed_by(int signal) const;
    // How it ended, in a few words: "exited 1", "killed by SIGSEGV
    // (Segmentation fault)", "not started: execve failed with E2BIG (...)".
    std::string ending() const;
    std::string describe() const;  // the ending and both streams, for failure messages
};

struct launch {
    std::string path;                      // the file to execute
    std::vector<std::string> argv;         // the whole vector, argv[0] included; may be empty
    // In the child, after its streams and default signals, before exec.
    std::function<void()> in_child = {};
    bool capture_out = true;               // else standard output is left as in_child sets it
    bool capture_err = true;
};

// Every test starts its programs through these: start, then finish (or
// run, which is both).

// A running child with its streams as pipes, for tests that act while it runs.
struct running {
    pid_t pid = -1;
    int out = -1;             // read end of the child's standard output, or -1
    int err = -1;             // read end of the child's standard error, or -1
    int exec_error = 0;       // errno of an execve that failed, else 0
    std::optional<int> reaped = std::nullopt;  // its wait status, once ended() has seen it end
};
// Returns once the child has called execve, or failed to.
running start(const launch& what);
// Reads both pipes to their end and reaps the child.
outcome finish(running& child);
// Runs to completion and collects both streams.
outcome run(const launch& what);
// The child's wait status once it has ended, reaping it; nullopt while it
// runs. Does not wait.
std::optional<int> ended(running& child);

// The executable a suite tests: `built`, unless the environment variable
// TARNWICK_UNDER_TEST names another (the packaging tests run suites again on
// the packaged executable).
std::string program_under_test(const std::string& built);

// Bytes as C++ source would spell them, for messages about binary passwords.
std::string printable(const std::string& bytes);

// Bytes as lowercase hex digits, two a byte.
std::string hex(std::string_view bytes);

// The unprivileged user "nobody", where there is one that is not root.
struct account {
    uid_t uid;
    gid_t gid;
};
std::optional<account> nobody();

// Throws std::runtime_error: `what`, then errno's text.
[[noreturn]] void fail(const char* what);

}  // namespace test
