/*
 * Searches another process's memory by walking its maps file and reading each writable mapping
 * through its mem file, one piece at a time, handing each piece to the caller's test.
 */
#include "tests/support/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tests/support/files.hpp"

namespace test {

memory_scan scan_writable_memory(pid_t pid, std::size_t overlap, const std::function<bool(std::string_view)>& holds) {
    const std::string proc = "/proc/" + std::to_string(pid);
    memory_scan scan;
    int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        // `scanned` stays 0 here, which tells a scan that read nothing from one that found
        // nothing.
        return scan;
    }
    std::istringstream maps(read_file(proc + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[1] != 'w') {
            continue;
        }
        // The sanitizer runtime reserves terabytes for its shadow, which holds
        // no program data; the release program has no mapping near that size.
        if (end - start > (1UL << 30)) {
            continue;
        }
        const std::size_t piece = 1 << 20;
        // Reads are longer than the step: with an overlap of 16, the first covers offsets 0 to
        // 1048591 and the second starts at 1048576, so a match across the boundary is whole in the
        // first.
        std::string bytes(piece + overlap, '\0');
        for (unsigned long at = start; at < end; at += piece) {
            std::size_t want = std::min<std::size_t>(bytes.size(), end - at);
            ssize_t n = pread(mem, bytes.data(), want, static_cast<off_t>(at));
            if (n <= 0) {
                break;  // [vvar] and the like cannot be read
            }
            scan.scanned += static_cast<std::size_t>(n);
            // Only `n` bytes are shown, since the buffer may still hold the previous piece beyond
            // them.
            if (holds(std::string_view(bytes.data(), static_cast<std::size_t>(n)))) {
                scan.holding.push_back(line);
                break;
            }
        }
    }
    close(mem);
    return scan;
}

}  // namespace test
