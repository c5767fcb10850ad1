/*
 * Looks into the running program from outside, copying its memory with process_vm_readv and
 * process_vm_writev and reading its descriptors and threads from /proc. Nothing is kept between
 * calls and nothing here stops the program, so an answer may be out of date once given; for polls,
 * reads and opens the supervisor checks that the call is still waiting before it uses what was
 * read.
 */
#include "tests/fault/launcher/program_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace launcher {

namespace {

// The kernel's random devices, by device number.
const dev_t random_device = makedev(1, 8);
const dev_t urandom_device = makedev(1, 9);

}  // namespace

// Read page by page, so that a string that ends just before an unmapped page
// is still read.
std::optional<std::string> read_child_string(pid_t pid, std::uint64_t address) {
    std::string s;
    const std::uint64_t page = 4096;
    while (s.size() < 4096) {
        // Up to the end of the page: 16 bytes from 0x1ff0, then 4096 from 0x2000. It cannot exceed
        // buf.
        std::size_t chunk = page - address % page;
        char buf[4096];
        iovec local{.iov_base = buf, .iov_len = chunk};
        iovec remote{.iov_base = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), .iov_len = chunk};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        std::string_view got(buf, static_cast<std::size_t>(n));
        if (auto end = got.find('\0'); end != std::string_view::npos) {
            s.append(got.substr(0, end));
            return s;
        }
        s.append(got);
        address += static_cast<std::uint64_t>(n);
    }
    // No end was found in at least 4096 bytes: the caller gets the beginning, not nullopt.
    return s;
}

std::optional<std::vector<std::byte>> read_child_bytes(pid_t pid, std::uint64_t address, std::size_t size) {
    std::vector<std::byte> bytes(size);
    iovec local{.iov_base = bytes.data(), .iov_len = size};
    iovec remote{.iov_base = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), .iov_len = size};
    // A short read counts as a failure, so the caller gets all the bytes or none.
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        return std::nullopt;
    }
    return bytes;
}

ssize_t write_child_bytes(pid_t pid, std::uint64_t address, std::span<const std::byte> bytes) {
    // iovec has no const form; the local side is only read from here.
    iovec local{.iov_base = const_cast<std::byte*>(bytes.data()), .iov_len = bytes.size()};
    iovec remote{.iov_base = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), .iov_len = bytes.size()};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0);
}

std::optional<descriptor_kind> inspect_descriptor(pid_t pid, long fd) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat st {};
    // stat follows the link to the open file itself, so a device is known by its number whatever
    // path it was opened by.
    if (stat((base + "/fd/" + std::to_string(fd)).c_str(), &st) != 0) {
        return std::nullopt;
    }
    descriptor_kind k{.device = "other", .nonblocking = false};
    if (S_ISCHR(st.st_mode) && st.st_rdev == random_device) {
        k.device = "random";
    } else if (S_ISCHR(st.st_mode) && st.st_rdev == urandom_device) {
        k.device = "urandom";
    }
    std::ifstream info(base + "/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string value;
    while (info >> key >> value) {
        if (key == "flags:") {
            // The kernel prints the flags in octal: where O_NONBLOCK is 04000, "0104000" is
            // non-blocking.
            k.nonblocking = (std::stoul(value, nullptr, 8) & O_NONBLOCK) != 0;
            return k;
        }
    }
    return std::nullopt;
}

std::optional<pid_t> process_of_thread(std::uint32_t tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string key;
    // Word by word, as the lines before Tgid hold differing numbers of words. If the file cannot
    // be opened, the loop does not start and the result is nullopt.
    while (status >> key) {
        if (key == "Tgid:") {
            long tgid = 0;
            if (status >> tgid) {
                return static_cast<pid_t>(tgid);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool thread_exists(pid_t pid, std::uint32_t tid) {
    // Looked up under the process, so a tid taken over by another process does not count.
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace launcher
