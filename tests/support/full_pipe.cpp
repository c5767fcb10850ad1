/*
 * Fills a pipe up front so that a child's first write to it blocks, or fails with EAGAIN, until
 * the test reads. The order is to construct it, start the child with as_stdout() or as_stderr(),
 * call started(), then drain().
 */
#include "tests/support/full_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace test {

full_pipe::full_pipe(bool nonblocking_for_child) {
    // A small pipe: less filler to write and to read back.
    if (pipe2(fds_, O_CLOEXEC) != 0 || fcntl(fds_[1], F_SETPIPE_SZ, 4096) < 0) {
        fail("pipe");
    }
    // Kept so that O_NONBLOCK can be taken off again once the pipe is full.
    int flags = fcntl(fds_[1], F_GETFL);
    if (flags < 0 || fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("fcntl");
    }
    const std::string block(4096, 'x');
    for (;;) {
        ssize_t n = write(fds_[1], block.data(), block.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN is how a non-blocking write says the pipe is full, which ends the filling.
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        if (n <= 0) {
            fail("filling the pipe");
        }
        filler_ += static_cast<std::size_t>(n);
    }
    // The child inherits the open file description, O_NONBLOCK and all; a
    // shell gives it one that blocks.
    if (!nonblocking_for_child && fcntl(fds_[1], F_SETFL, flags) != 0) {
        fail("fcntl");
    }
}

full_pipe::~full_pipe() {
    close_end(0);
    close_end(1);
}

std::function<void()> full_pipe::as_stdout() const {
    // dup2 leaves close-on-exec off the copy, so standard output survives exec while both original
    // descriptors close.
    return [fd = fds_[1]] {
        if (dup2(fd, STDOUT_FILENO) < 0) {
            _exit(126);
        }
    };
}

std::function<void()> full_pipe::as_stderr() const {
    return [fd = fds_[1]] {
        if (dup2(fd, STDERR_FILENO) < 0) {
            _exit(126);
        }
    };
}

// While this process held a writing end, the read in drain() would never see the end of the
// stream.
void full_pipe::started() { close_end(1); }

std::string full_pipe::drain() {
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("read");
        }
        if (n == 0) {
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
    close_end(0);
    if (all.size() < filler_) {
        throw std::runtime_error("the pipe lost its filler");
    }
    // With 4096 bytes of filler and 4100 read, this returns the child's last 4.
    return all.substr(filler_);
}

void full_pipe::close_end(int i) {
    if (fds_[i] >= 0) {
        close(fds_[i]);
        fds_[i] = -1;
    }
}

}  // namespace test
