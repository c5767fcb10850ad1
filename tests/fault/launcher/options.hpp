// The launcher's command line: the faults asked for and the program to start.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// A system call made to fail in the kernel, and how.
struct failing_call {
    long nr;
    int error;
    std::optional<unsigned> first_argument;
};

// What becomes of a clock_nanosleep with TIMER_ABSTIME.
enum class timed_waits {
    run,                // it sleeps as asked
    expire,             // it returns 0 at once
    expire_after_read,  // it is held until the main thread's first call after the pool's read
};

struct options {
    std::optional<int> getrandom_errno;
    std::vector<std::byte> random_bytes;  // empty: the kernel's own
    std::optional<int> open_errno;
    std::string open_prefix;
    std::optional<double> pool_ready_ms;  // infinity: never
    std::optional<int> pool_read_errno;   // what the held read answers when let go
    std::optional<int> urandom_read_errno;
    timed_waits sleeps = timed_waits::run;
    std::optional<long> alarm_ms;
    std::optional<rlimit> stack_limit;
    std::vector<int> ignore;
    std::vector<int> block;
    std::vector<failing_call> fail;
    std::string report;
    std::string path;
    std::vector<std::string> argv;
};

options parse(int argc, char** argv);

}  // namespace launcher
