// What the command prints, taken from real runs of it, for the tests that
// hold the documents' quotations against it: no text here is a copy.
#pragma once

#include <string>
#include <vector>

namespace docs {

// A run that ends with one of the statuses the documents' tables name, and
// the text of what it printed that they quote: a whole line, or the part
// before the system's reason; empty where they quote nothing.
struct status_run {
    std::string what;    // for messages
    std::string status;  // "0", "1", "2", or for a signal "killed by SIGPIPE"
    std::string quoted;
};

// A hash; no password; a password over 72 bytes; standard output /dev/full;
// every random source failing under the fault launcher; standard output a
// pipe that nobody reads.
std::vector<status_run> status_runs();

// The status a shell shows for the run killed by SIGPIPE.
std::string shell_status_of_sigpipe();

// A hash the command printed.
std::string a_hash();

// Where the command waits for the kernel's random pool: in getrandom, or, on
// a kernel without it, on /dev/random.
enum class wait_in { getrandom, device };

// The line the command writes while the kernel's random pool is not ready,
// without its line feed, for each of `runs`: under the fault launcher, with
// the pool never ready and the warning's time up at once, read from standard
// error within a bounded time (the runs side by side), each run killed then.
// Empty, the test having failed, where no line comes.
std::vector<std::string> warning_lines(const std::vector<wait_in>& runs);
std::string warning_line();

}  // namespace docs
