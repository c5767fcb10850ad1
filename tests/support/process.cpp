/*
 * Forks and executes a program, gathers what it wrote, and turns its wait status into answers and
 * messages for tests. start fills a running, and finish uses it up: it reads the pipes to their
 * end, closes them, reaps the child and sets the descriptors and pid back to -1. ended may be
 * called in between; it keeps the status it reaped in the running, where finish finds it. Errors
 * in the parent are thrown with errno's text, while the child reports by exit status or, for a
 * failed execve, through a pipe of its own.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test {

bool outcome::exited_with(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

bool outcome::killed_by(int signal) const { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal; }

std::string outcome::ending() const {
    // Looked at first: after a failed execve the wait status is that of the child's own
    // _exit(127), which would read like a program that ran and exited 127.
    if (exec_error != 0) {
        const char* name = strerrorname_np(exec_error);
        return std::string("not started: execve failed with ") + (name != nullptr ? name : "?") + " (" +
               std::strerror(exec_error) + ")";
    }
    if (WIFEXITED(wait_status)) {
        return "exited " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        return "killed by SIG" + std::string(name != nullptr ? name : "?") + " (" + strsignal(WTERMSIG(wait_status)) +
               ")";
    }
    return "wait status " + std::to_string(wait_status);
}

std::string outcome::describe() const {
    return ending() + "; stdout=\"" + printable(out) + "\"; stderr=\"" + printable(err) + "\"";
}

std::string program_under_test(const std::string& built) {
    const char* other = std::getenv("TARNWICK_UNDER_TEST");
    return other != nullptr && *other != '\0' ? std::string(other) : built;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        // High half first, so 0x4a gives "4a". The unsigned type keeps a byte from 0x80 up from
        // becoming a negative index.
        s += digits[c >> 4];
        s += digits[c & 0xf];
    }
    return s;
}

std::string printable(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            s += "\\n";
        } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

namespace {

// In the child: every signal at its default action and none blocked, as a
// shell started from a terminal gives them. The test runner may have
// inherited others: a non-interactive shell starts a background job with
// SIGINT and SIGQUIT ignored, and exec keeps what is ignored and blocked.
void default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Handlers that the parent installed are reset here as well, so none of them can run in the
    // child once its signals are unblocked below.
    for (int s = 1; s < NSIG; ++s) {
        // EINVAL: a number that cannot be set (SIGKILL, SIGSTOP, the C
        // library's own, one an emulator keeps), so there is nothing to reset.
        if (sigaction(s, &dfl, nullptr) != 0 && errno != EINVAL) {
            _exit(126);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        _exit(126);
    }
}

}  // namespace

running start(const launch& what) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int exec[2] = {-1, -1};  // closed by a successful execve; else its errno comes through
    // O_CLOEXEC keeps these descriptors out of the executed program. The copies dup2 makes on 1
    // and 2 lack the flag, so they alone survive the execve.
    if (what.capture_out && pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    if (what.capture_err && pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    if (pipe2(exec, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // Built before fork: the child only execs.
    std::vector<char*> argv;
    for (const std::string& a : what.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // execve finds the end of the vector by this null pointer; an empty argv leaves it as the only
    // element.
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        default_signals();
        if (what.capture_out && dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        if (what.capture_err && dup2(err[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        if (what.in_child) {
            what.in_child();
        }
        execve(what.path.c_str(), argv.data(), environ);
        // Saved at once, as the write below may change errno.
        const int error = errno;
        if (write(exec[1], &error, sizeof error) < 0) {
            // The status alone tells it then.
        }
        _exit(127);
    }
    // The parent's own copy of the write end must go first, or the read below would never see the
    // end of the pipe after a successful execve.
    close(exec[1]);
    running child{.pid = pid};
    int error = 0;
    ssize_t n = 0;
    while ((n = read(exec[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        fail("read");
    }
    close(exec[0]);
    // End of file (n is 0) means that execve closed the pipe, or that the child left with 126
    // before reaching it; that case shows only in the wait status. A missing file sends ENOENT, a
    // whole int.
    child.exec_error = n == sizeof error ? error : 0;
    if (what.capture_out) {
        // With this copy left open, finish would wait for an end of file that never comes.
        close(out[1]);
        child.out = out[0];
    }
    if (what.capture_err) {
        close(err[1]);
        child.err = err[0];
    }
    return child;
}

outcome finish(running& child) {
    outcome result{};
    pollfd fds[2] = {{.fd = child.out, .events = POLLIN, .revents = 0}, {.fd = child.err, .events = POLLIN, .revents = 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Both pipes are drained as data arrives: were one read to its end first, a child blocked on
    // the other, full pipe would never finish. A descendant that keeps a write end open holds up
    // the loop too.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;  // poll skips negative descriptors
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    child.out = child.err = -1;
    result.exec_error = child.exec_error;
    // ended has already reaped this child, so another waitpid would fail with ECHILD.
    if (child.reaped) {
        result.wait_status = *child.reaped;
    } else {
        while (waitpid(child.pid, &result.wait_status, 0) < 0) {
            if (errno != EINTR) {
                fail("waitpid");
            }
        }
    }
    child.pid = -1;
    return result;
}

std::optional<int> ended(running& child) {
    // Goes round again only after EINTR or once the status is stored; later calls return the
    // stored status without asking the kernel.
    while (!child.reaped) {
        int status = 0;
        const pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.reaped = status;
        } else if (r == 0) {
            return std::nullopt;
        } else if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return child.reaped;
}

outcome run(const launch& what) {
    running child = start(what);
    return finish(child);
}

std::optional<account> nobody() {
    const passwd* p = getpwnam("nobody");
    if (p == nullptr || p->pw_uid == 0) {
        return std::nullopt;
    }
    return account{.uid = p->pw_uid, .gid = p->pw_gid};
}

}  // namespace test
