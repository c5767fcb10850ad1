#include "platform/stream_write.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace platform::stream {

const system_calls os = {
    .write = ::write,
    .poll = ::poll,
    .close = ::close,
};

namespace {

// Waits until `fd` takes more bytes. Fails with errno when poll itself does,
// or with the error the descriptor reports instead of readiness.
std::expected<void, int> wait_writable(int fd, const system_calls& sys, unsigned& interruptions) {
    for (;;) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        int n = sys.poll(&p, 1, -1);
        if (n < 0) {
            if (errno == EINTR && interruptions > 0) {
                --interruptions;
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            continue;
        }
        // POLLERR and POLLHUP are left to the next write, which reports the
        // real error (EPIPE for a closed pipe); POLLNVAL has no write to ask.
        if ((p.revents & POLLNVAL) != 0) {
            return std::unexpected(EBADF);
        }
        return {};
    }
}

}  // namespace

std::expected<void, int> write_all(int fd, std::span<const char> bytes, const system_calls& sys,
                                   unsigned interruptions) {
    // What is left of the patience for interruptions: all of it again after
    // every byte that gets out.
    unsigned patience = interruptions;
    while (!bytes.empty()) {
        ssize_t n = sys.write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR && patience > 0) {
                --patience;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ready = wait_writable(fd, sys, patience); !ready) {
                    return ready;
                }
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            // No progress, and none to expect from asking again: the usual
            // reading of a full-write loop is that the medium is full.
            return std::unexpected(ENOSPC);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        patience = interruptions;
    }
    return {};
}

std::expected<void, int> close_written(int fd, const system_calls& sys) {
    if (sys.close(fd) != 0 && errno != EBADF) {
        return std::unexpected(errno);
    }
    return {};
}

void see_write_failures() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // sigaction fails only for an invalid or uncatchable signal, which
    // neither is; there is no other outcome to handle.
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    (void)sigaction(SIGXFSZ, &ignore, nullptr);
}

bool is_vanished_reader(int fd, int error) {
    if (error == EPIPE) {
        return true;
    }
    // A stream peer that reset the connection, or a connected datagram peer
    // whose socket is gone: errors that only a socket of that type gives so.
    int wanted = 0;
    if (error == ECONNRESET) {
        wanted = SOCK_STREAM;
    } else if (error == ECONNREFUSED) {
        wanted = SOCK_DGRAM;
    } else {
        return false;
    }
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == wanted;
}

void die_of_broken_pipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Each step is needed only if the inherited state says so; failing any of
    // them still leaves the raise or the exit below to end the process.
    if (sigaction(SIGPIPE, &dfl, nullptr) == 0 && sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr) == 0) {
        raise(SIGPIPE);
    }
    // Not reached unless the signal could not be delivered.
    _exit(128 + SIGPIPE);
}

std::expected<void, int> write_or_die_of_broken_pipe(int fd, std::string_view text, const system_calls& sys) {
    auto written = write_all(fd, text, sys);
    if (!written && is_vanished_reader(fd, written.error())) {
        die_of_broken_pipe();
    }
    return written;
}

}  // namespace platform::stream
