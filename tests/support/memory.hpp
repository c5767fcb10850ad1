// Reading another process's writable memory, to look for what must not be
// there. Root may read that of a process that cannot be dumped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct memory_scan {
    std::size_t scanned = 0;            // bytes read
    std::vector<std::string> holding;   // the maps lines of the mappings that hold it
};

// The writable mappings of `pid`, as /proc/PID/maps lists them, read in
// pieces that overlap by `overlap` bytes, so that nothing of that size is
// missed; `holds` says whether a piece holds what is looked for.
memory_scan scan_writable_memory(pid_t pid, std::size_t overlap, const std::function<bool(std::string_view)>& holds);

}  // namespace test
