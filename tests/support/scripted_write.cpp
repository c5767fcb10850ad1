/*
 * Plays one write per call from the front of a queue: with 10 bytes offered, a step of 3 appends 3
 * and returns 3, while -EINTR appends nothing.
 */
#include "tests/support/scripted_write.hpp"

#include <algorithm>
#include <cerrno>

namespace test {

ssize_t scripted_write(std::deque<int>& steps, std::string& received, const void* buf, std::size_t len) {
    int take = static_cast<int>(len);
    if (!steps.empty()) {
        take = steps.front();
        steps.pop_front();
    }
    if (take < 0) {
        errno = -take;
        return -1;
    }
    const std::size_t n = std::min(len, static_cast<std::size_t>(take));
    received.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
}

}  // namespace test
