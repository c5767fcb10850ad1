/*
 * Runs a server process for the length of a test. The constructor starts it with its output going
 * to a log file and polls until it is ready, has ended or has used up 30 seconds; the destructor
 * stops it, by force if need be. pid_ is the shared state: while it is not negative there is a
 * child still to be stopped and reaped. start_on_a_free_port builds on this, picking a port and
 * trying again when a server fails to start.
 */
#include "tests/support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"

namespace test {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A socket that closes itself.
class socket_fd {
public:
    socket_fd() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            fail("socket");
        }
    }
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    ~socket_fd() { close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Port and address go in network byte order; port 0 asks bind to choose one.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The child's status if it has ended, without waiting.
std::optional<int> ended(pid_t pid) {
    // A status returned here also reaps the child, so its pid must not be waited for or signalled
    // again.
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r == 0) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
}

}  // namespace

// Prepares a step for the child that gives up root. The directory changes owner here, in the
// parent, so that the server can still write in it afterwards; without root there is nothing to
// drop and the step is empty.
std::function<void()> unprivileged(const std::filesystem::path& dir) {
    if (geteuid() != 0) {
        return [] {};
    }
    const std::optional<account> user = nobody();
    if (!user) {
        throw std::runtime_error("no user \"nobody\" to run a server as");
    }
    if (chown(dir.c_str(), user->uid, user->gid) != 0) {
        fail("chown " + dir.string());
    }
    return [who = *user] {
        // The order is fixed: setuid comes last because after it the process may no longer change
        // its groups.
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) {
            _exit(126);
        }
    };
}

server::server(options o) : options_(std::move(o)) {
    test::launch how = options_.how;
    // With no pipes to read, the server cannot block on a full one; both streams go to the log
    // instead.
    how.capture_out = false;
    how.capture_err = false;
    // Takes copies, with the caller's own step read from options_, because this assignment
    // replaces the one in `how`. That step runs first, so the log is opened as the user it
    // switches to.
    how.in_child = [log = options_.log.string(), then = options_.how.in_child] {
        if (then) {
            then();
        }
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(126);
        }
        // Ends with the test, should the test be killed before it can stop
        // it. Set after any change of user, which clears it; a server that
        // changes user itself would clear it too, so none is let do so.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            _exit(126);
        }
    };
    test::running child = test::start(how);
    pid_ = child.pid;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        // Asked before ready, so that another process answering on the same port does not hide a
        // server that has already ended.
        if (const auto status = ended(pid_)) {
            // The child is already reaped, so there is nothing left to stop.
            pid_ = -1;
            throw std::runtime_error(options_.name + " ended before it was ready (wait status " +
                                     std::to_string(*status) + "); its log:\n" + log());
        }
        if (options_.ready()) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A constructor that throws gets no destructor call, so the child has to be stopped
            // here.
            stop();
            throw std::runtime_error(options_.name + " was not ready in 30 s; its log:\n" + log());
        }
        std::this_thread::sleep_for(20ms);
    }
}

server::~server() { stop(); }

// Sends the configured signal, polls for up to 10 seconds, then kills. A second call, or the
// destructor after an explicit stop, finds pid_ negative and returns at once.
void server::stop() {
    if (pid_ < 0) {
        return;
    }
    const pid_t pid = pid_;
    pid_ = -1;
    // The child has not been reaped yet, so its pid cannot have passed to another process. A
    // failure is only reported, and the wait below still runs.
    if (kill(pid, options_.stop_signal) != 0) {
        std::fprintf(stderr, "%s (pid %d): kill: %s\n", options_.name.c_str(), pid, std::strerror(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended(pid)) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "%s (pid %d) did not stop in 10 s: killed\n", options_.name.c_str(), pid);
    kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this waits without a limit; the loop only repeats a wait that a
    // signal interrupted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string server::log() const { return test::read_file(options_.log); }

// Binds to port 0 and reads back the number the kernel chose. The socket closes on return, so
// another process can take the port before the server does.
int free_loopback_port() {
    socket_fd s;
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        fail("a free port on 127.0.0.1");
    }
    return ntohs(a.sin_port);
}

// Tries a real connection with a new socket, so the server sees a client that connects and leaves
// without sending anything.
bool takes_connections(int port) {
    socket_fd s;
    const sockaddr_in a = loopback(port);
    for (;;) {
        if (connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EISCONN) {
            return true;
        }
        // An interrupted connect goes on in the background: later calls may say EALREADY while it
        // is pending and EISCONN once it is made. Other errors, such as a refused connection, mean
        // no.
        if (errno != EINTR && errno != EALREADY) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

web_server start_on_a_free_port(
    const std::function<server::options(int port, const std::filesystem::path& log)>& options_for,
    const std::filesystem::path& log_stem) {
    for (int attempt = 1;; ++attempt) {
        const int port = free_loopback_port();
        // Each attempt has its own log, ending in -1, -2 or -3, so a failed start does not mix
        // with the next.
        server::options o = options_for(port, log_stem.string() + "-" + std::to_string(attempt));
        // Replaces any ready check that options_for set.
        o.ready = [port] { return takes_connections(port); };
        try {
            return {std::make_unique<server>(std::move(o)), port};
        } catch (const std::runtime_error&) {
            // The third failure goes to the caller; earlier ones, such as a port taken in the
            // meantime, lead to a new port.
            if (attempt == 3) {
                throw;
            }
        }
    }
}

}  // namespace test
