// What the spawner sends back for each run of the command.
#pragma once

#include <cstdint>

struct run_report {
    std::int64_t elapsed_ns;    // fork to reaped, on the monotonic clock
    long max_rss_kib;           // the child's ru_maxrss
    long minor_faults;          // the child's ru_minflt
    int wait_status;            // as wait4 reports it
};
