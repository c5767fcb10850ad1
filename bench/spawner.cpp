// Starts the command as a shell does (fork, exec, wait) on request and
// reports how long the run took and its peak resident memory.
//
// The benchmark cannot fork the command itself: a child's ru_maxrss includes
// the pages it inherited before exec, and the benchmark process is several
// times the size of the command. This helper is small and static, so what a
// child inherits from it is a few pages.
//
// Protocol: each byte read from standard input starts one run of
// argv[1] with the arguments argv[1..]; one run_report is written to standard
// output per run. The command's standard output goes to /dev/null. Ends at
// end of input.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/run_report.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

bool write_whole(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t now_ns() {
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        fail("clock_gettime");
    }
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tarnwick_spawner <program> [arguments...]\n", stderr);
        return 2;
    }
    int devnull = -1;
    do {
        devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } while (devnull < 0 && errno == EINTR);
    if (devnull < 0) {
        fail("/dev/null");
    }

    for (;;) {
        char request = 0;
        ssize_t n = read(STDIN_FILENO, &request, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("read");
        }
        if (n == 0) {
            return 0;
        }

        std::int64_t start = now_ns();
        pid_t pid = fork();
        if (pid < 0) {
            fail("fork");
        }
        if (pid == 0) {
            if (dup2(devnull, STDOUT_FILENO) < 0) {
                _exit(126);
            }
            execv(argv[1], argv + 1);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        pid_t reaped = -1;
        do {
            reaped = wait4(pid, &status, 0, &usage);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0) {
            fail("wait4");
        }
        run_report report{
            .elapsed_ns = now_ns() - start,
            .max_rss_kib = usage.ru_maxrss,
            .minor_faults = usage.ru_minflt,
            .wait_status = status,
        };
        if (!write_whole(STDOUT_FILENO, &report, sizeof report)) {
            fail("write");
        }
    }
}
