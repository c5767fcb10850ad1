// Starts a program the way a shell or a script would, and collects what it
// printed and how it ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct outcome {
    std::string out;   // everything written to standard output
    std::string err;   // everything written to standard error
    int wait_status;   // as waitpid reports it

    bool exited_with(int code) const;
    bool killed_by(int signal) const;
    std::string describe() const;  // for failure messages
};

struct launch {
    std::string path;                      // the file to execute
    std::vector<std::string> argv;         // the whole vector, argv[0] included; may be empty
    // Runs in the child after the standard streams are in place, every
    // signal at its default action and none blocked, and before exec: set
    // other signal dispositions, close or replace a stream, and so on.
    std::function<void()> in_child;
    bool capture_out = true;               // else standard output is left as in_child sets it
    bool capture_err = true;
};

// Runs to completion and collects both streams.
outcome run(const launch& what);

// A running child with its streams as pipes, for tests that act while it runs.
struct running {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output, or -1
    int err = -1;  // read end of the child's standard error, or -1
};
running start(const launch& what);
// Reads both pipes to their end and reaps the child.
outcome finish(running& child);

// The system call a process is blocked in, as /proc shows it: its number, -1
// while it runs, or nullopt once the process has gone.
std::optional<long> current_syscall(pid_t pid);

// Waits until the process sits in one of `calls` (system call numbers); false
// once it has gone, or after ten seconds.
bool wait_until_in(pid_t pid, std::initializer_list<long> calls);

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
