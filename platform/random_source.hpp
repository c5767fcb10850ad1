// The operating system's cryptographic random source. Reads wait for the
// kernel's pool; a failure is fatal to the process, since nothing sound can be
// done without random bytes.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <span>

#include "platform/stream_write.hpp"

namespace platform::random {

// How long a read waits before it says so.
inline constexpr int warning_seconds = 60;

// The calls the reader and its watcher make, replaceable so that tests can
// interrupt, shorten and fail them, refuse the watcher its thread, and run
// the watcher's clock themselves.
struct system_calls {
    ssize_t (*getrandom)(void* buf, std::size_t len, unsigned flags);
    int (*open)(const char* path, int flags);
    int (*fstat)(int fd, struct stat* st);
    int (*entropy_count)(int fd, int* count);  // ioctl RNDGETENTCNT
    int (*poll)(pollfd* fds, nfds_t nfds, int timeout);
    ssize_t (*read)(int fd, void* buf, std::size_t len);
    int (*close)(int fd);
    int (*create_thread)(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg);
    int (*now)(timespec* t);                     // CLOCK_MONOTONIC
    int (*sleep_until)(const timespec* deadline);  // on that clock; 0 or an errno
    platform::stream::system_calls stream;       // the warning's writes
    std::chrono::milliseconds warn_after;
};

// The operating system's calls, and the warning after warning_seconds.
extern const system_calls os;

// Fills `out` from getrandom(2); a pool that is not ready is waited for in
// the call, which lets the kernel make it ready. Without the call, from
// /dev/urandom once /dev/random is readable, both checked to be the kernel's.
//
// A wait starts one watcher thread that warns once on standard error if the
// read is still waiting after `warn_after`. Without a thread or a clock there
// is no warning. No signal, mask or timer of the process is touched. One fill
// at a time. A failure ends the process through platform::fatal::die.
void fill(std::span<std::byte> out, const system_calls& sys = os);

}  // namespace platform::random
