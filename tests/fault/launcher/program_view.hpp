// What the launcher reads of the program while it runs: strings and bytes of
// its memory, what its descriptors are, which process a thread belongs to.
// Root may look into any process; another user only into one that is still
// dumpable, which the command does not stay.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher {

std::optional<std::string> read_child_string(pid_t pid, std::uint64_t address);
std::optional<std::vector<std::byte>> read_child_bytes(pid_t pid, std::uint64_t address, std::size_t size);
// As process_vm_writev: the bytes written, or -1 with errno.
ssize_t write_child_bytes(pid_t pid, std::uint64_t address, std::span<const std::byte> bytes);

// Which random device a descriptor is, if any, and whether it was opened
// non-blocking; nullopt where the launcher may not look.
struct descriptor_kind {
    const char* device;  // "random", "urandom" or "other"
    bool nonblocking;
};
std::optional<descriptor_kind> inspect_descriptor(pid_t pid, long fd);

// The process of a thread, as /proc shows it (anyone may read that);
// nullopt once the thread is gone.
std::optional<pid_t> process_of_thread(std::uint32_t tid);

// Whether the thread `tid` of process `pid` still exists.
bool thread_exists(pid_t pid, std::uint32_t tid);

}  // namespace launcher
