/*
 * Turns the text files under /proc into values a test can check or wait on. The readers fetch a
 * file afresh on each call and treat empty text as a process that has gone. The waits at the end
 * put those readers inside wait_until, whose answer is true, false or "ask again", so a process
 * that disappears ends the wait at once instead of using up the time limit.
 */
#include "tests/support/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/files.hpp"

namespace test {

bool wait_until(const std::function<std::optional<bool>()>& answer, std::chrono::milliseconds within,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        // This tests whether there is a verdict, not what it is: a false answer ends the wait just
        // as a true one does, and only nullopt leads to another round.
        if (const std::optional<bool> verdict = answer()) {
            return *verdict;
        }
        std::this_thread::sleep_for(step);
    }
    return false;
}

namespace proc {

namespace {

std::string dir_of(pid_t pid, pid_t tid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    return tid == 0 ? dir : dir + "/task/" + std::to_string(tid);
}

// The call, its six arguments, the stack pointer and the program counter;
// "-1", the stack pointer and the program counter outside a call; "running".
std::vector<std::string> syscall_fields(pid_t pid, pid_t tid) {
    std::istringstream fields(read_file(dir_of(pid, tid) + "/syscall"));
    return {std::istream_iterator<std::string>(fields), {}};
}

bool is_number(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Signals count from 1 but bits from 0, so SIGINT (2) is bit 1: a mask of 0x2 shifted right by 1
// gives 1.
bool has_bit(std::uint64_t mask, int signal) { return ((mask >> (signal - 1)) & 1U) != 0; }

}  // namespace

std::string read(pid_t pid, std::string_view name) {
    return read_file("/proc/" + std::to_string(pid) + "/" + std::string(name));
}

std::optional<long> syscall_number(pid_t pid, pid_t tid) {
    const std::vector<std::string> fields = syscall_fields(pid, tid);
    if (fields.empty()) {
        return std::nullopt;
    }
    // Both "running" and "-1" fail is_number, the latter for its minus sign, so both give -1.
    return is_number(fields[0]) ? std::stol(fields[0]) : -1;
}

std::optional<std::uint64_t> stack_pointer_in_call(pid_t pid) {
    const std::vector<std::string> fields = syscall_fields(pid, 0);
    // Nine fields are the number, six arguments, the stack pointer and the program counter, which
    // puts the stack pointer at index 7. Outside a call there are fewer, and index 7 would not
    // exist.
    if (fields.size() != 9 || !is_number(fields[0])) {
        return std::nullopt;
    }
    return std::stoull(fields[7], nullptr, 16);
}

std::vector<std::string> stat_fields(pid_t pid, pid_t tid) {
    // "PID (NAME) STATE ...": the name may hold anything but ends at the last ")".
    const std::string stat = read_file(dir_of(pid, tid) + "/stat");
    // Searching from the end copes with a name such as "a) b", where the first ")" would cut too
    // early.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(stat.substr(close + 1));
    // Index 0 is field 3 of the file, the state, so field N is found at index N - 3.
    return {std::istream_iterator<std::string>(fields), {}};
}

std::optional<char> state(pid_t pid, pid_t tid) {
    const std::vector<std::string> fields = stat_fields(pid, tid);
    if (fields.empty() || fields[0].size() != 1) {
        return std::nullopt;
    }
    return fields[0][0];
}

std::vector<pid_t> threads(pid_t pid) {
    std::vector<pid_t> all;
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
        all.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return gone ? std::vector<pid_t>{} : all;
}

std::optional<pid_t> first_child(pid_t pid) {
    std::istringstream children(read(pid, "task/" + std::to_string(pid) + "/children"));
    // Extraction stops at the first space, which leaves the first child; an empty list makes it
    // fail.
    if (pid_t child = 0; children >> child) {
        return child;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> run_time_ns(pid_t pid) {
    std::istringstream fields(read(pid, "schedstat"));
    std::uint64_t ns = 0;
    if (!(fields >> ns)) {
        return std::nullopt;
    }
    return ns;
}

std::optional<std::uint64_t> signal_mask(const std::string& status, std::string_view field) {
    // The newline ties the name to the start of a line, and the colon and tab keep a longer name
    // from matching. The mask is the 16 hexadecimal digits that follow.
    const std::string key = "\n" + std::string(field) + ":\t";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(status.substr(at + key.size(), 16), nullptr, 16);
}

bool signal_pending(pid_t pid, int signal) {
    const std::string status = read(pid, "status");
    // SigPnd holds what is pending for the one thread, ShdPnd what is pending for the process as a
    // whole, where a signal sent with kill() goes.
    return std::ranges::any_of(std::initializer_list<std::string_view>{"SigPnd", "ShdPnd"}, [&](std::string_view field) {
        const std::optional<std::uint64_t> mask = signal_mask(status, field);
        return mask && has_bit(*mask, signal);
    });
}

bool signal_blocked(pid_t pid, int signal) {
    const std::optional<std::uint64_t> mask = signal_mask(read(pid, "status"), "SigBlk");
    return mask && has_bit(*mask, signal);
}

std::vector<mapping> mappings(pid_t pid) {
    std::vector<mapping> all;
    std::istringstream maps(read(pid, "maps"));
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string perms;
        const std::size_t dash = line.find('-');
        // For "1000-3000 rw-p ..." the dash is at 4, giving 0x1000 and 0x3000. A first dash beyond
        // the range field means the line has another form, and it is skipped.
        if (!(fields >> range >> perms) || dash == std::string::npos || dash > range.size()) {
            continue;
        }
        all.push_back({.from = std::stoull(range.substr(0, dash), nullptr, 16),
                       .to = std::stoull(range.substr(dash + 1), nullptr, 16),
                       .perms = perms,
                       .line = line});
    }
    return all;
}

std::expected<std::string, std::string> read_memory(pid_t pid, std::uint64_t address, std::size_t size) {
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int mem = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        return std::unexpected("open " + path + ": " + std::strerror(errno));
    }
    std::string bytes(size, '\0');
    ssize_t got = 0;
    while ((got = pread(mem, bytes.data(), size, static_cast<off_t>(address))) < 0 && errno == EINTR) {
    }
    // Saved before close, which may change errno.
    const int error = errno;
    close(mem);
    // A read of 0 bytes sets no errno, so it gets a message of its own. Asking for 0 bytes and
    // getting none is a success with an empty string.
    if (got <= 0 && size > 0) {
        return std::unexpected(got == 0 ? "nothing at that address" : "pread " + path + ": " + std::strerror(error));
    }
    // A short read is cut to what arrived, so callers never see the zero filling.
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

memory_scan scan_writable_memory(pid_t pid, std::size_t overlap, const std::function<bool(std::string_view)>& holds) {
    memory_scan scan;
    for (const mapping& m : mappings(pid)) {
        if (m.perms.size() < 2 || m.perms[1] != 'w') {
            continue;
        }
        // The sanitizer runtime reserves terabytes for its shadow, which holds
        // no program data; the release program has no mapping near that size.
        if (m.to - m.from > (1UL << 30)) {
            continue;
        }
        const std::size_t piece = 1 << 20;
        for (std::uint64_t at = m.from; at < m.to; at += piece) {
            // The step is `piece` but the read is longer by `overlap`, so a match that begins just
            // before a boundary is still whole in one read. The last read is clipped to the end of
            // the mapping.
            const std::size_t want = std::min<std::size_t>(piece + overlap, m.to - at);
            const auto bytes = read_memory(pid, at, want);
            if (!bytes) {
                // Each failure replaces the one before, so this ends as the reason for the last
                // mapping that failed; the scan goes on to the next mapping.
                scan.unread = bytes.error();
                break;  // [vvar] and the like cannot be read
            }
            scan.scanned += bytes->size();
            if (holds(*bytes)) {
                scan.holding.push_back(m.line);
                // One hit is enough, so a mapping is listed once at most and the rest of it is not
                // read.
                break;
            }
        }
    }
    return scan;
}

bool wait_until_in(pid_t pid, std::initializer_list<long> calls, pid_t tid) {
    return wait_until([&]() -> std::optional<bool> {
        const std::optional<char> now = state(pid, tid);
        const std::optional<long> call = syscall_number(pid, tid);
        // A zombie still has its /proc entry, so the state letter must be checked as well as
        // whether the files could be read.
        if (!now || *now == 'Z' || *now == 'X' || !call) {
            return false;
        }
        if (std::ranges::find(calls, *call) != calls.end()) {
            return true;
        }
        return std::nullopt;
    });
}

bool wait_until_stopped(pid_t pid) {
    return wait_until([&]() -> std::optional<bool> {
        // Listed again on each round, so that threads started since the last one count too.
        const std::vector<pid_t> all = threads(pid);
        // Must come before all_of, which is true for an empty list and would report a vanished
        // process as stopped.
        if (all.empty()) {
            return false;
        }
        // A thread that ends between the listing and this read has no state, which does not equal
        // 'T', so the round is simply repeated.
        if (std::ranges::all_of(all, [&](pid_t tid) { return state(pid, tid) == 'T'; })) {
            return true;
        }
        return std::nullopt;
    });
}

}  // namespace proc

}  // namespace test
