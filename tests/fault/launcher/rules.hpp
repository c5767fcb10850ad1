// The seccomp filter: which calls the kernel fails at once, which it refuses,
// and which it hands to the launcher to answer. Everything else runs
// untouched, so that the dynamic loader and a sanitizer runtime work as usual.
#pragma once

#include <linux/filter.h>
#include <sys/syscall.h>

#include <vector>

#include "tests/fault/launcher/options.hpp"

namespace launcher {

// The calls the launcher answers; -1 where the target has no such call.
namespace calls {
#ifdef SYS_open
constexpr long open = SYS_open;
#else
constexpr long open = -1;
#endif
constexpr long openat = SYS_openat;
#ifdef SYS_poll
constexpr long poll = SYS_poll;
#else
constexpr long poll = -1;
#endif
#ifdef SYS_ppoll
constexpr long ppoll = SYS_ppoll;
#else
constexpr long ppoll = -1;
#endif
#ifdef SYS_ppoll_time64
constexpr long ppoll_time64 = SYS_ppoll_time64;
#else
constexpr long ppoll_time64 = -1;
#endif
constexpr long read = SYS_read;
constexpr long write = SYS_write;
constexpr long mincore = SYS_mincore;
constexpr long clone = SYS_clone;
#ifdef SYS_clone3
constexpr long clone3 = SYS_clone3;
#else
constexpr long clone3 = 435;  // older headers; the same number everywhere
#endif
constexpr long clock_nanosleep = SYS_clock_nanosleep;
#ifdef SYS_clock_nanosleep_time64
constexpr long clock_nanosleep_time64 = SYS_clock_nanosleep_time64;
#else
constexpr long clock_nanosleep_time64 = -1;
#endif
}  // namespace calls

// The calls made to fail come first, answered by the kernel alone, then the
// C library's vDSO random state, refused (ENOMEM): without it every read the
// program asks for is a getrandom call that the launcher sees. Then what the
// options need goes to the launcher: getrandom always; opens for their faults
// or the report; the threads' creation and timed waits for the report or
// their expiry; with --pool-ready-after the polls and reads that may wait on
// a random device; with --expire-timed-waits-after-read the calls that tell
// the main thread has got its bytes (mincore, a write to standard output).
std::vector<sock_filter> filter_program(const options& o);

}  // namespace launcher
