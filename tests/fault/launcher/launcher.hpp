// What the launcher's parts share: how it gives up, and its clock.
#pragma once

#include <string>

namespace launcher {

// The launcher's own failures: a line on standard error, status 125.
[[noreturn]] void fail(const char* what);
[[noreturn]] void usage(const std::string& why);

// Seconds of CLOCK_MONOTONIC, the report's times.
double now();

}  // namespace launcher
