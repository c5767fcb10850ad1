/*
 * Runs the command as a child process under chosen conditions and reduces each outcome to the
 * strings the document tests search for. Runs that end by themselves go through test::run; their
 * wait status becomes text and their first line of standard error loses the system's reason. A run
 * that would wait for the pool goes through waiting_run instead, which starts it on construction
 * and must then be read with line(), as that call also kills and reaps it. The status runs are
 * made once per process and shared, while a_hash and the warning functions start new processes on
 * each call.
 */
#include "tests/docs/printed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tools.hpp"

namespace docs {

namespace {

using namespace std::chrono_literals;

// With the pool never ready, the watcher's sleep until the warning's time
// returns at once, as if the time had come; the line then comes at once too.
const std::string warning_time_up = "--expire-timed-waits";
constexpr auto warning_within = std::chrono::seconds(30);

// An exit code becomes its decimal digits, so 2 gives "2". A signal gets "SIG" put back before the
// abbreviated name, as sigabbrev_np gives "PIPE" for SIGPIPE; a number it does not know gives
// "killed by SIG?".
std::string status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        return "killed by SIG" + std::string(name != nullptr ? name : "?");
    }
    return "wait status " + std::to_string(wait_status);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// `line` less the system's reason at its end, and less `call` before that.
std::string before_reason(const std::string& line, int error, const std::string& call = "") {
    // With EIO and the call "getrandom: ", the line "x: getrandom: Input/output error" is cut to
    // "x: ". Building the reason with strerror keeps the C library's wording out of the tests.
    const std::string reason = call + std::strerror(error);
    if (!line.ends_with(reason)) {
        ADD_FAILURE() << "\"" << line << "\" does not end with \"" << reason << "\"";
        // ADD_FAILURE does not stop the test, so the uncut line goes on to the comparison with the
        // documents.
        return line;
    }
    return line.substr(0, line.size() - reason.size());
}

// Standard output a pipe whose read end is closed.
void widowed_stdout() {
    int ends[2];
    if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        _exit(126);
    }
}

// Writes to /dev/full fail with ENOSPC. The descriptor that dup2 makes does not inherit O_CLOEXEC,
// so standard output survives the exec while the extra descriptor is closed.
void full_stdout() {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
        _exit(126);
    }
}

// Standard output is left uncaptured so that it stays what `stdout_as` made it; only standard
// error is collected.
test::outcome run_into(void (*stdout_as)(), std::vector<std::string> argv, const std::string& path = TARNWICK_EXE) {
    return test::run(
        {.path = path, .argv = std::move(argv), .in_child = stdout_as, .capture_out = false, .capture_err = true});
}

std::vector<status_run> runs() {
    std::vector<status_run> seen;
    const auto add = [&](const std::string& what, const test::outcome& o, const std::string& quoted) {
        std::printf("%s: %s\n", what.c_str(), o.describe().c_str());
        seen.push_back({.what = what, .status = status_of(o.wait_status), .quoted = quoted});
    };
    const test::outcome hash = test::run({.path = TARNWICK_EXE, .argv = {"tarnwick", "pw"}});
    add("a hash", hash, "");
    const test::outcome none = test::run({.path = TARNWICK_EXE, .argv = {"tarnwick"}});
    add("no password", none, first_line(none.err));
    const test::outcome too_long = test::run({.path = TARNWICK_EXE, .argv = {"tarnwick", std::string(73, 'a')}});
    add("a password of 73 bytes", too_long, first_line(too_long.err));
    const test::outcome full = run_into(full_stdout, {"tarnwick", "pw"});
    add("standard output /dev/full", full, before_reason(first_line(full.err), ENOSPC));
    // After "--" come the program's path and then its own argv, beginning with argv[0], which is
    // why both TARNWICK_EXE and "tarnwick" appear.
    const test::outcome failed =
        test::run({.path = FAULT_LAUNCHER,
                   .argv = {FAULT_LAUNCHER, "--getrandom-errno=EIO", "--", TARNWICK_EXE, "tarnwick", "pw"}});
    add("every random source failing", failed, before_reason(first_line(failed.err), EIO, "getrandom: "));
    const test::outcome unread = run_into(widowed_stdout, {"tarnwick", "pw"});
    add("standard output a pipe nobody reads", unread, "");
    return seen;
}

// The program's pid, from the launcher's first report line.
std::optional<pid_t> started(const std::filesystem::path& report) {
    std::smatch m;
    const std::string text = test::read_file(report);
    // The space after the digits must match too, so a pid still being written to the report is not
    // taken for a shorter one.
    if (std::regex_search(text, m, std::regex(R"(^start pid=([0-9]+) )"))) {
        return static_cast<pid_t>(std::stol(m[1]));
    }
    return std::nullopt;
}

}  // namespace

std::vector<status_run> status_runs() {
    // The runs are made on the first call, and later callers get copies of the same results.
    static const std::vector<status_run> seen = runs();
    return seen;
}

std::string shell_status_of_sigpipe() {
    // The path is passed as $0, so it needs no quoting inside the script. The status is echoed to
    // standard error because the shell shares the broken standard output. Shells such as dash and
    // bash show 128 plus the signal, here 128 + 13 = 141.
    const test::outcome shell =
        run_into(widowed_stdout, {"sh", "-c", "\"$0\" pw; echo $? >&2", TARNWICK_EXE}, "/bin/sh");
    EXPECT_TRUE(shell.exited_with(0)) << shell.describe();
    return first_line(shell.err);
}

std::string a_hash() {
    // The output is returned untrimmed, and parts_of_a_hash matches its pattern against the whole
    // of it.
    const test::outcome made = test::run({.path = TARNWICK_EXE, .argv = {"tarnwick", "pw"}});
    EXPECT_TRUE(made.exited_with(0)) << made.describe();
    return made.out;
}

namespace {

// A run that waits for the pool under the launcher, killed once it has
// written its warning, or at the end of the bounded wait.
class waiting_run {
public:
    explicit waiting_run(wait_in where) : report_(dir_.path() / "report") {
        std::vector<std::string> argv{FAULT_LAUNCHER};
        if (where == wait_in::device) {
            // getrandom then fails as it does on a kernel without it, which sends the command to
            // the device. Like the other launcher options, it must stand before "--".
            argv.emplace_back("--getrandom-errno=ENOSYS");
        }
        for (const std::string& a : {std::string("--pool-ready-after=never"), warning_time_up,
                                     "--report=" + report_.string(), std::string("--"), std::string(TARNWICK_EXE),
                                     std::string("tarnwick"), std::string("pw")}) {
            argv.push_back(a);
        }
        child_ = test::start({.path = FAULT_LAUNCHER, .argv = argv, .in_child = {}});
    }

    // The first line of its standard error, read until `deadline`.
    std::string line(std::chrono::steady_clock::time_point deadline) {
        std::string err;
        bool closed = false;
        while (!closed && err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{.fd = child_.err, .events = POLLIN, .revents = 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The deadline may pass between the loop's test and this line, and a negative timeout
            // would make poll wait forever, so it is held at 0 or above.
            const int ready = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (ready < 0 && errno != EINTR) {
                throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
            }
            // A timeout or an interrupted poll goes back to the loop's condition, which checks the
            // deadline again.
            if (ready <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = read(child_.err, buffer, sizeof buffer);
            if (n < 0 && errno != EINTR) {
                throw std::runtime_error("read: " + std::string(std::strerror(errno)));
            }
            closed = n == 0;  // the launcher has ended, and with it the run
            // An interrupted read gives n = -1, which is counted as no bytes and leaves `closed`
            // false, so the loop tries again.
            err.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        // The program would wait forever for the pool, so it is killed before finish waits for the
        // launcher. After end of file the run is over and its pid may belong to another process,
        // so no signal is sent.
        if (const std::optional<pid_t> pid = started(report_); pid && !closed) {
            kill(*pid, SIGKILL);
        }
        const test::outcome ended = test::finish(child_);
        // Output that came after the last read is added before the line feed is looked for, so a
        // line split between the two is still found whole.
        err += ended.err;
        const std::size_t end = err.find('\n');
        EXPECT_NE(end, std::string::npos) << "no line on standard error in time: " << ended.describe()
                                          << "\nthe launcher's report:\n" << test::read_file(report_);
        return end == std::string::npos ? "" : err.substr(0, end);
    }

private:
    // Must be declared before report_, whose initializer uses its path.
    test::scratch_dir dir_;
    std::filesystem::path report_;
    test::running child_;
};

}  // namespace

std::vector<std::string> warning_lines(const std::vector<wait_in>& runs) {
    // Every run is started before the first is read, and one deadline serves them all, so two
    // silent runs cost about 30 seconds of reading, not 60.
    std::vector<std::unique_ptr<waiting_run>> started;
    for (const wait_in where : runs) {
        started.push_back(std::make_unique<waiting_run>(where));
    }
    const auto deadline = std::chrono::steady_clock::now() + warning_within;
    std::vector<std::string> lines;
    for (const auto& run : started) {
        lines.push_back(run->line(deadline));
    }
    return lines;
}

std::string warning_line() { return warning_lines({wait_in::getrandom}).front(); }

}  // namespace docs
