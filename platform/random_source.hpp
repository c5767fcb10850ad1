// The operating system's cryptographic random source. Reads wait for the
// kernel's pool; a failure is fatal to the process, since nothing sound can be
// done without random bytes.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <span>

namespace platform::random {

// The calls the reader makes, replaceable so that tests can interrupt, shorten
// and fail them, and a shorter wait before the warning.
struct system_calls {
    ssize_t (*getrandom)(void* buf, std::size_t len, unsigned flags);
    int (*open)(const char* path, int flags);
    int (*fstat)(int fd, struct stat* st);
    int (*entropy_count)(int fd, int* count);  // ioctl RNDGETENTCNT
    int (*poll)(pollfd* fds, nfds_t nfds, int timeout);
    ssize_t (*read)(int fd, void* buf, std::size_t len);
    int (*close)(int fd);
    std::chrono::milliseconds warn_after;
};

// The operating system's calls, and a warning after 60 seconds.
extern const system_calls os;

// Fills `out` with random bytes from getrandom(2). A read that would wait
// means the kernel's pool is not ready yet: then /dev/random, which turns
// readable once it is, is polled with a timeout, and getrandom(2) read once
// the pool is ready. Where /dev/random cannot be had, getrandom(2) waits
// alone, with no warning.
//
// Where the system call is missing, waits for /dev/random to be readable and
// then reads /dev/urandom; both must be the kernel's random devices, which
// answer RNDGETENTCNT, and are checked before any wait.
//
// If the read has waited `warn_after` since it first had to, one line naming the
// source goes to standard error, once, and the wait goes on. No signal, mask
// or timer is touched. Writes to standard error are not checked: a process
// that wants to survive a closed standard error pipe must have SIGPIPE
// ignored or blocked.
//
// On failure the process ends through platform::fatal::die with "failed to
// read random data: <call or device>" and the system's text.
void fill(std::span<std::byte> out, const system_calls& sys = os);

}  // namespace platform::random
