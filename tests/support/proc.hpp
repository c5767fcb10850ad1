// What /proc shows of the processes a test starts, and the one way a test
// waits for something to come true. Root alone may see the system call, the
// stack and the memory of a process that cannot be dumped, as the command
// makes itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// Asks `answer` every `step` until it gives a verdict, and returns that;
// false once `within` has passed without one.
bool wait_until(const std::function<std::optional<bool>()>& answer,
                std::chrono::milliseconds within = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

namespace proc {

// /proc/PID/NAME, whole; empty once the process has gone, or where it may
// not be read.
std::string read(pid_t pid, std::string_view name);

// The system call that the thread `tid` of `pid` (the process itself for 0)
// sits in: its number, -1 while it runs, or nullopt once it has gone.
std::optional<long> syscall_number(pid_t pid, pid_t tid = 0);

// The stack pointer of a process blocked in a system call, from the same
// file; nullopt while it runs, or once it has gone.
std::optional<std::uint64_t> stack_pointer_in_call(pid_t pid);

// The fields of /proc/PID/stat (of the thread `tid`, if given) that follow
// the name, from the state (field 3) on; empty once it has gone.
std::vector<std::string> stat_fields(pid_t pid, pid_t tid = 0);

// The state letter of the process or thread; nullopt once it has gone.
std::optional<char> state(pid_t pid, pid_t tid = 0);

// The threads of the process; empty once it has gone.
std::vector<pid_t> threads(pid_t pid);

// The first child of the process's main thread, if it has one.
std::optional<pid_t> first_child(pid_t pid);

// The processor time the process has had, in nanoseconds, from
// /proc/PID/schedstat, which even a process that cannot be dumped shows to
// its user; nullopt once it is gone, or where the kernel keeps no such count.
std::optional<std::uint64_t> run_time_ns(pid_t pid);

// The signal mask `field` ("SigPnd", "SigBlk", ...) of a /proc/PID/status text.
std::optional<std::uint64_t> signal_mask(const std::string& status, std::string_view field);
// Whether `signal` is pending for the process, for a thread or the whole.
bool signal_pending(pid_t pid, int signal);
// Whether the process has `signal` blocked.
bool signal_blocked(pid_t pid, int signal);

// A line of /proc/PID/maps.
struct mapping {
    std::uint64_t from;
    std::uint64_t to;
    std::string perms;  // "rw-p" and the like
    std::string line;   // the whole line, for messages
};
std::vector<mapping> mappings(pid_t pid);

// What one read of /proc/PID/mem gives from `address`: `size` bytes, or
// fewer where what can be read ends; the reason where nothing can.
std::expected<std::string, std::string> read_memory(pid_t pid, std::uint64_t address, std::size_t size);

// The process's writable mappings, read in pieces that overlap by `overlap`
// bytes so that nothing that long is missed, and those where `holds` finds
// what it looks for.
struct memory_scan {
    std::size_t scanned = 0;
    std::vector<std::string> holding;  // their maps lines
    std::string unread;                // why a mapping could not be read
};
memory_scan scan_writable_memory(pid_t pid, std::size_t overlap, const std::function<bool(std::string_view)>& holds);

// Until thread `tid` of `pid` (0: the process) sits in one of `calls`;
// false once it is gone, or after ten seconds.
bool wait_until_in(pid_t pid, std::initializer_list<long> calls, pid_t tid = 0);

// Waits until every thread of the process is stopped; false once it has
// gone, or after ten seconds.
bool wait_until_stopped(pid_t pid);

}  // namespace proc

}  // namespace test
