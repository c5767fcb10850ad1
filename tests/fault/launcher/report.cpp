/*
 * Formats each report line in a local buffer and writes it straight to the descriptor. An empty
 * path leaves fd_ at -1, and line() then does nothing.
 */
#include "tests/fault/launcher/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "tests/fault/launcher/launcher.hpp"

namespace launcher {

report::report(const std::string& path) {
    if (path.empty()) {
        return;
    }
    do {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        fail("open report");
    }
}

void report::line(const char* format, ...) {
    if (fd_ < 0) {
        return;
    }
    char buf[8192];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf - 1, format, args);
    va_end(args);
    if (n < 0) {
        fail("vsnprintf");
    }
    // vsnprintf returns the length the text wanted, not what fitted, so it is capped: 8190 bytes
    // of text and the newline, which replaces the terminating null; longer text is cut.
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 2);
    buf[len++] = '\n';
    const char* p = buf;
    while (len > 0) {
        ssize_t w = write(fd_, p, len);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0) {
            fail("write report");
        }
        p += w;
        len -= static_cast<std::size_t>(w);
    }
}

}  // namespace launcher
