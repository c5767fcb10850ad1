// The operating system's cryptographic random source. Reads wait for the
// kernel's pool; a failure is fatal to the process, since nothing sound can be
// done without random bytes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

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
    int (*timer_create)(clockid_t clock, sigevent* event, timer_t* timer);
    int (*timer_settime)(timer_t timer, int flags, const itimerspec* value, itimerspec* old);
    int (*timer_delete)(timer_t timer);
    int (*setitimer)(int which, const itimerval* value, itimerval* old);
    std::chrono::milliseconds warn_after;
};

// The operating system's calls, and a warning after 60 seconds.
extern const system_calls os;

// Fills `out` with random bytes from getrandom(2), waiting while the pool is
// not ready. Where the system call is missing, waits for /dev/random to be
// readable and then reads /dev/urandom; both must be the kernel's random
// devices, which answer RNDGETENTCNT.
//
// If the read has not completed after `warn_after`, one line goes to standard
// error and the read goes on. The timer is a POSIX timer, or where none can be
// had the process's ITIMER_REAL; where neither can be had the read goes on
// without the warning. SIGALRM, and ITIMER_REAL if used, are taken over for
// the read's duration and given back afterwards.
//
// On failure the process ends through platform::fatal::die with "failed to
// read random data: <call or device>" and the system's text. Writes to
// standard error are not checked: a process that wants to survive a closed
// standard error pipe must have SIGPIPE ignored or blocked.
void fill(std::span<std::byte> out, const system_calls& sys = os);

}  // namespace platform::random
