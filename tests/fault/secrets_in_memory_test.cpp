// The password kept from everyone else: out of core files and other users'
// reach, off the process table while the run waits, and off the stack by the
// time the hash is written, where the wipe itself never costs a run that fits
// its stack.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fault/fault_fixture.hpp"
#include "tests/support/full_pipe.hpp"
#include "tests/support/hash_checks.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/reference_bcrypt.hpp"

namespace fault {
namespace {

// The tests of the password's secrecy that run on the packaged executable too
// (tests/packaging picks them by this name).
class FaultsInBothBuilds : public Faults {};

TEST_F(Faults, WhileTheReadWaitsTheProcessTableNoLongerShowsThePassword) {
    const std::string password = "s3cret-for-the-process-table";
    test::running child = test::start(under({pool_ready_after(3000)}, {"tarnwick", password}));
    std::optional<call> held = wait_for_hold(30);
    std::string cmdline;
    if (held) {
        cmdline = test::proc::read(held->pid, "cmdline");
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls());
    EXPECT_TRUE(cmdline.starts_with(std::string("tarnwick\0", 9))) << test::printable(cmdline);
    EXPECT_EQ(cmdline.find(password), std::string::npos) << test::printable(cmdline);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << test::printable(cmdline);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
}

// --- the password kept from other processes and from core files ------------

struct quit_case {
    std::string name;
    std::vector<std::string> faults;                 // the pool not ready, or nothing
    std::function<bool(const call&)> then_signal;    // the report line after which SIGQUIT goes
    bool then_hashing;                               // and once the process hashes
};

// The launcher reports the salt read before it lets it run, and the process
// may not even be asleep in it yet. Past it, the hash takes tens of
// milliseconds of processor time: once the process has had 5 ms more than when
// the line was seen, it is in the hash or past it. Past it already, it sits in
// the write that the full pipe holds, which root sees; elsewhere the wait
// gives up after ten seconds.
void wait_until_hashing(pid_t pid) {
    const std::optional<std::uint64_t> seen = test::proc::run_time_ns(pid);
    if (!seen) {
        return;
    }
    test::wait_until(
        [&]() -> std::optional<bool> {
            const std::optional<std::uint64_t> now = test::proc::run_time_ns(pid);
            if (!now || *now >= *seen + 5'000'000 || test::proc::syscall_number(pid) == SYS_write) {
                return true;
            }
            return std::nullopt;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
}

void PrintTo(const quit_case& c, std::ostream* os) { *os << c.name; }

class NoCoreFile : public Faults, public testing::WithParamInterface<quit_case> {};

// SIGQUIT while the password is in memory, with every core allowed, in a
// directory where a core would land: the signal kills, but no core is written.
TEST_P(NoCoreFile, SigquitKillsWithoutACore) {
    std::string pattern = test::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.starts_with("|")) {
        GTEST_SKIP() << "cores go to a program (core_pattern " << pattern << "), not to a file that could be looked for";
    }
    test::scratch_dir cwd;
    test::full_pipe out;
    test::launch l = under(GetParam().faults, {"tarnwick", "to be kept out of cores"});
    l.capture_out = false;
    l.in_child = all_of({limit(RLIMIT_CORE, RLIM_INFINITY), working_directory(cwd.path()), out.as_stdout()});
    test::running child = test::start(l);
    out.started();
    std::optional<call> moment = wait_for(GetParam().then_signal, 30);
    if (moment && GetParam().then_hashing) {
        wait_until_hashing(moment->pid);
    }
    bool sent = moment && kill(moment->pid, SIGQUIT) == 0;
    int kill_error = errno;
    out.drain();
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(moment) << describe(seen);
    ASSERT_TRUE(sent) << std::strerror(kill_error);
    EXPECT_TRUE(o.killed_by(SIGQUIT)) << o.describe();
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(seen);
    EXPECT_EQ(end->signal, SIGQUIT) << describe(seen);
    EXPECT_FALSE(end->core) << "WCOREDUMP: the kernel dumped its core";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "left in the working directory: " << left.front();
}

INSTANTIATE_TEST_SUITE_P(
    FaultsInBothBuilds, NoCoreFile,
    // After the salt read, not after a set time: a slow start (the sanitizer
    // build's) may find the pool ready already. The full pipe holds the run.
    testing::Values(quit_case{"duringTheHash", {},
                              [](const call& c) { return c.getrandom() && c.len == 16 && c.action == "run"; },
                              true},
                    quit_case{"duringTheWaitForThePool", {pool_ready_after(60000)},
                              [](const call& c) { return c.held(); }, false}),
    [](const testing::TestParamInfo<quit_case>& info) { return info.param.name; });

// The core-file limit is down to nothing, soft and hard, whatever the caller
// allowed: where the system dumps even processes that are not dumpable
// (suid_dumpable 2), this alone keeps the password out of a core file.
TEST_F(Faults, TheCoreFileLimitIsZeroWhileTheReadWaits) {
    test::launch l = under({pool_ready_after(2000)}, {"tarnwick", "kept out of cores"});
    l.in_child = limit(RLIMIT_CORE, RLIM_INFINITY);
    test::running child = test::start(l);
    std::optional<call> held = wait_for_hold(30);
    std::string limits;
    if (held) {
        limits = test::proc::read(held->pid, "limits");
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls()) << o.describe();
    std::size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream line(limits.substr(at + std::string("Max core file size").size()));
    std::string soft;
    std::string hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0") << limits;
    EXPECT_EQ(hard, "0") << limits;
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
}

// Started by an ordinary user, the process is still no one's to look into:
// its memory file belongs to root, so other processes of that user cannot
// read the password from it.
TEST_F(FaultsInBothBuilds, ItsMemoryIsRootsWhenAnotherUserRunsIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "running the command as another user needs root";
    }
    std::optional<account> user = nobody();
    if (!user) {
        GTEST_SKIP() << "no user \"nobody\" to run the command as";
    }
    const std::string password = "not for the neighbours";
    // Run by that user, the launcher may not look into the command's
    // descriptors: the pool's wait is then the blocking getrandom it holds.
    test::launch l = under_as(*user, {pool_ready_after(2000)}, {"tarnwick", password});
    test::running child = test::start(l);
    std::optional<call> held = wait_for_hold(30);
    struct stat mem {};
    int stat_result = -1;
    int stat_error = 0;
    std::string status;
    if (held) {
        const std::string proc = "/proc/" + std::to_string(held->pid);
        stat_result = stat((proc + "/mem").c_str(), &mem);
        stat_error = errno;
        status = test::proc::read(held->pid, "status");
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls()) << o.describe();
    ASSERT_EQ(stat_result, 0) << std::strerror(stat_error);
    // It did run as that user, and yet:
    std::string uids = "\nUid:\t" + std::to_string(user->uid) + "\t" + std::to_string(user->uid) + "\t";
    EXPECT_NE(status.find(uids), std::string::npos) << status;
    EXPECT_EQ(mem.st_uid, 0U) << "/proc/PID/mem is owned by " << mem.st_uid;
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
}


// --- the stack below the final write -----------------------------------------

// `size` bytes of the process's memory from `address`; nullopt where they
// are not all mapped.
std::optional<std::string> memory_of(pid_t pid, std::uint64_t address, std::size_t size) {
    std::expected<std::string, std::string> bytes = test::proc::read_memory(pid, address, size);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return *bytes;
}

// The mapping that holds `address`.
std::optional<test::proc::mapping> mapping_holding(pid_t pid, std::uint64_t address) {
    for (const test::proc::mapping& m : test::proc::mappings(pid)) {
        if (m.from <= address && address < m.to) {
            return m;
        }
    }
    return std::nullopt;
}

std::size_t nonzero_bytes(std::string_view bytes) {
    return static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [](char b) { return b != '\0'; }));
}

// Where the wipe must have reached: from 16 KiB to 1 KiB below the stack
// pointer of the final write. The kilobyte just below it is left to the calls
// made between the wipe and the write.
constexpr std::uint64_t wiped_from = 16 * 1024;
constexpr std::uint64_t wiped_to = 1024;
// "Nearly" all zero: a few words that calls after the wipe may have left.
constexpr std::size_t stray_bytes_allowed = 64;

// A password of `size` bytes, none of whose four-byte pieces a stack would
// hold by chance.
std::string distinct_password(std::size_t size) {
    const std::string_view letters = "QvZk7#mX2$Lw9@Rj4&Tp8%Hc3!Nb6^Gy5*Fd";
    std::string p;
    std::uint32_t x = 2463534242U;
    while (p.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p += letters[x % letters.size()];
    }
    return p;
}

// Where a piece of the password (any four bytes of it in a row, in their
// order or reversed, as bcrypt's key schedule holds them in 32-bit words on
// a little-endian machine) lies in `bytes`, or npos.
std::size_t password_piece_in(std::string_view bytes, std::string_view password) {
    for (std::size_t i = 0; i + 4 <= password.size(); ++i) {
        const std::string piece(password.substr(i, 4));
        for (const std::string& p : {piece, std::string(piece.rbegin(), piece.rend())}) {
            if (std::size_t at = bytes.find(p); at != std::string_view::npos) {
                return at;
            }
        }
    }
    return std::string_view::npos;
}

// The command stopped in its final write (a full pipe), with what lies below
// that write's stack pointer down to the bottom of the stack's mapping.
struct final_write {
    test::outcome outcome;
    std::string written;  // what the full pipe got after its filler
    bool writing = false;
    std::optional<std::uint64_t> sp;
    std::string below;  // the mapped stack below sp, its last byte just below sp
};

// The process the launcher `launcher_pid` started; nullopt once the launcher
// has ended without one, or after ten seconds.
std::optional<pid_t> child_of(pid_t launcher_pid) {
    std::optional<pid_t> child;
    test::wait_until([&]() -> std::optional<bool> {
        child = test::proc::first_child(launcher_pid);
        if (child) {
            return true;
        }
        return test::proc::state(launcher_pid) ? std::nullopt : std::optional<bool>(false);
    }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    return child;
}

// Runs `l` with the full pipe as its standard output, and as its standard
// error too where `to_stderr`. The command is the process started, or the
// launcher's child where `l` starts the launcher; `look` sees it, and the
// stack pointer of its write, while it waits there.
final_write stopped_in_final_write(test::launch l, bool to_stderr,
                                   const std::function<void(pid_t, std::uint64_t)>& look = {}) {
    test::full_pipe pipe;
    l.in_child = all_of({l.in_child, pipe.as_stdout(), [to_stderr] {
                             if (to_stderr && dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
                                 setup_failed("dup2");
                             }
                         }});
    l.capture_out = false;
    l.capture_err = !to_stderr;
    test::running child = test::start(l);
    const std::optional<pid_t> command = l.path == launcher ? child_of(child.pid) : child.pid;
    pipe.started();
    final_write f;
    f.writing = command && test::proc::wait_until_in(*command, {SYS_write});
    f.sp = f.writing ? test::proc::stack_pointer_in_call(*command) : std::nullopt;
    if (f.sp) {
        if (std::optional<test::proc::mapping> stack = mapping_holding(*command, *f.sp - 1)) {
            f.below = memory_of(*command, stack->from, *f.sp - stack->from).value_or("");
        }
    }
    if (f.sp && look) {
        look(*command, *f.sp);
    }
    f.written = pipe.drain();
    f.outcome = test::finish(child);
    return f;
}

// The two ends of a hash: the hash written, or the error line of a password
// over the limit, whose bytes were in memory all the same.
struct ending_case {
    std::string name;
    std::size_t password_bytes;
    bool hashes;
};

// The stack limits a caller may give: as inherited, none, and a small soft
// limit under a large hard one.
struct limit_case {
    std::string name;
    std::optional<rlimit> stack;
};

struct wiped_case {
    ending_case ending;
    limit_case limits;
};

void PrintTo(const wiped_case& c, std::ostream* os) { *os << c.ending.name << "_" << c.limits.name; }

setup stack_limit(std::optional<rlimit> stack) {
    return [stack] {
        if (stack && setrlimit(RLIMIT_STACK, &*stack) != 0) {
            setup_failed("setrlimit");
        }
    };
}

class TheStackBelowTheFinalWrite : public Faults, public testing::WithParamInterface<wiped_case> {};

// Stopped in its final write, the command has left the stack below it zero,
// not merely overwritten by chance, and no piece of the password anywhere
// below.
TEST_P(TheStackBelowTheFinalWrite, IsWiped) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's frames lie below the write, and its fake stacks elsewhere";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of a process that cannot be dumped needs root";
    }
    const wiped_case& c = GetParam();
    const std::string password = distinct_password(c.ending.password_bytes);
    final_write f = stopped_in_final_write(
        {.path = exe, .argv = {"tarnwick", password}, .in_child = stack_limit(c.limits.stack)}, !c.ending.hashes);
    ASSERT_TRUE(f.writing) << "never blocked in its final write: " << f.outcome.describe();
    ASSERT_TRUE(f.sp) << "no stack pointer in /proc/PID/syscall";
    ASSERT_GE(f.below.size(), wiped_from) << "the stack from " << wiped_from << " to " << wiped_to
                                          << " bytes below the write is not all mapped: nothing reached it";
    std::string_view window = std::string_view(f.below).substr(f.below.size() - wiped_from, wiped_from - wiped_to);
    std::size_t left = nonzero_bytes(window);
    EXPECT_LE(left, stray_bytes_allowed) << left << " of " << window.size() << " bytes below the write are not zero";
    std::size_t piece = password_piece_in(f.below, password);
    EXPECT_EQ(piece, std::string::npos) << "a piece of the password lies " << f.below.size() - piece
                                        << " bytes below the write";
    if (c.ending.hashes) {
        ASSERT_TRUE(f.outcome.exited_with(0)) << f.outcome.describe();
        test::expect_hash_of(password, f.written);
    } else {
        EXPECT_TRUE(f.outcome.exited_with(1)) << f.outcome.describe();
        EXPECT_EQ(f.written, too_long);
    }
}

std::vector<wiped_case> every_wiped_case() {
    const std::vector<ending_case> endings = {{"hash", 16, true}, {"passwordOver72Bytes", 73, false}};
    const std::vector<limit_case> limits = {
        {"inheritedLimit", std::nullopt},
        {"unlimited", rlimit{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY}},
        {"smallSoftLimitUnderUnlimitedHard", rlimit{.rlim_cur = 64 * 1024, .rlim_max = RLIM_INFINITY}},
    };
    std::vector<wiped_case> cases;
    for (const ending_case& e : endings) {
        for (const limit_case& l : limits) {
            cases.push_back({e, l});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FaultsInBothBuilds, TheStackBelowTheFinalWrite, testing::ValuesIn(every_wiped_case()),
                         [](const testing::TestParamInfo<wiped_case>& info) {
                             return info.param.ending.name + "_" + info.param.limits.name;
                         });

// Stopped in the fatal report's first write, no piece of the password is
// left on the stack or in any writable memory, however the source failed.
struct fatal_end_case {
    std::string name;
    std::vector<std::string> faults;
    std::string failed;  // what the report's first line names
};

void PrintTo(const fatal_end_case& c, std::ostream* os) { *os << c.name; }

class FatalEnd : public Faults, public testing::WithParamInterface<fatal_end_case> {};

TEST_P(FatalEnd, LeavesNoPieceOfThePasswordInMemory) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the sanitizer build's lazy binding leaves register copies on the stack";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of a process that cannot be dumped needs root";
    }
    const fatal_end_case& c = GetParam();
    const std::string password = distinct_password(72);
    std::optional<std::string> stack;
    test::proc::memory_scan writable;
    const auto look = [&](pid_t command, std::uint64_t sp) {
        // The stack's whole mapping, above the write and below.
        if (std::optional<test::proc::mapping> m = mapping_holding(command, sp)) {
            stack = memory_of(command, m->from, m->to - m->from);
        }
        writable = test::proc::scan_writable_memory(command, password.size(), [&](std::string_view bytes) {
            return password_piece_in(bytes, password) != std::string_view::npos;
        });
    };
    final_write f = stopped_in_final_write(under(c.faults, {"tarnwick", password}), true, look);
    ASSERT_TRUE(f.writing) << "never blocked in its report: " << f.outcome.describe() << describe(calls());
    EXPECT_TRUE(f.outcome.exited_with(2)) << f.outcome.describe();
    EXPECT_TRUE(f.written.starts_with("fatal error: failed to read random data: " + c.failed + ": "))
        << test::printable(f.written);
    ASSERT_TRUE(stack) << "the stack could not be read";
    std::size_t piece = password_piece_in(*stack, password);
    EXPECT_EQ(piece, std::string::npos) << "a piece of the password lies at byte " << piece << " of the "
                                        << stack->size() << "-byte stack: \""
                                        << test::printable(stack->substr(piece < 32 ? 0 : piece - 32, 72)) << "\"";
    EXPECT_GT(writable.scanned, 0U) << "no writable mapping could be read: " << writable.unread;
    for (const std::string& where : writable.holding) {
        ADD_FAILURE() << "a piece of the password is still in " << where;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FaultsInBothBuilds, FatalEnd,
    testing::Values(fatal_end_case{"atOnce", {"--getrandom-errno=EIO"}, "getrandom"},
                    fatal_end_case{"afterTheWatcherStarted",
                                   {pool_ready_after(300), "--pool-read-errno=EFAULT"},
                                   "getrandom"},
                    fatal_end_case{"inTheFallbacksRead",
                                   {"--getrandom-errno=ENOSYS", "--urandom-read-errno=EFAULT"},
                                   "/dev/urandom"}),
    [](const testing::TestParamInfo<fatal_end_case>& info) { return info.param.name; });

// While the run waits for the pool, past the warning, nothing of the
// password lies below the stack pointer: no signal frame, no saved registers.
TEST_F(FaultsInBothBuilds, NoPasswordBelowTheStackWhileTheRunWaits) {

    if (geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of a process that cannot be dumped needs root";
    }
    if (TARNWICK_SANITIZED) {
        // Seen: with LD_BIND_NOW=1 the copy is gone. The product's builds
        // bind at start (static, or linked with -z now).
        GTEST_SKIP() << "the sanitizer runtime binds its own calls into the C library lazily, and the loader's "
                        "resolver saves the vector registers, which still hold bytes of the password, below the stack";
    }
    const std::string password = "Bq4-waiting-secret-Lm8";
    test::running child = test::start(under({pool_ready_after(3000), timed_waits_at_once}, {"tarnwick", password}));
    // Past the warning: the watcher's wait has ended, the main thread waits on.
    std::optional<call> warned = wait_for([](const call& c) { return c.kind == "sleep"; }, 30);
    std::optional<call> waiting = wait_for([](const call& c) { return c.blocking_read() && c.held(); }, 30);
    std::optional<std::uint64_t> sp;
    std::optional<std::string> below;
    if (warned && waiting && test::proc::wait_until_in(waiting->pid, {SYS_getrandom})) {
        sp = test::proc::stack_pointer_in_call(waiting->pid);
    }
    if (sp) {
        below = memory_of(waiting->pid, *sp - wiped_from, wiped_from);
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(waiting) << "never waited past the warning: " << describe(calls());
    ASSERT_TRUE(sp) << "no stack pointer in /proc/PID/syscall";
    if (!below) {
        // Unmapped below: nothing was ever there. Read what is.
        for (std::uint64_t size = wiped_from - 4096; !below && size > 0; size -= 4096) {
            below = memory_of(waiting->pid, *sp - size, size);
        }
    }
    if (below) {
        EXPECT_EQ(below->find(password), std::string::npos) << "the password lies below the stack pointer";
        EXPECT_EQ(below->find(password.substr(0, 8)), std::string::npos) << "part of the password lies below the stack pointer";
    }
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
}

// --- tight stacks ------------------------------------------------------------

// Under tight stack limits, or none, a run crashes no more often with the
// wipe than without it, and none that hashes leaves a piece of the password
// below its final write. A cell where even the usage line is lost tells
// nothing.
struct stack_case {
    std::string name;
    rlimit stack;
    std::size_t environment;  // bytes of one variable
};

void PrintTo(const stack_case& c, std::ostream* os) { *os << c.name; }

class TightStack : public Faults, public testing::WithParamInterface<stack_case> {};

// The environment of the cell alone, and with `limited` its stack limit.
setup under_stack(const stack_case& c, const std::string& variable, bool limited = true) {
    return [&c, &variable, limited] {
        clearenv();
        if (!variable.empty() && putenv(const_cast<char*>(variable.c_str())) != 0) {
            setup_failed("putenv");
        }
        if (limited) {
            stack_limit(c.stack)();
        }
    };
}

std::string limit_text(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

// "a stack limit of 12 KiB", for messages.
std::string limit_words(const rlimit& stack) {
    const auto kib = [](rlim_t limit) { return std::to_string(limit / 1024) + " KiB"; };
    if (stack.rlim_cur == RLIM_INFINITY) {
        return "no stack limit";
    }
    if (stack.rlim_cur == stack.rlim_max) {
        return "a stack limit of " + kib(stack.rlim_cur);
    }
    return "a soft stack limit of " + kib(stack.rlim_cur) + " under " +
           (stack.rlim_max == RLIM_INFINITY ? "an unlimited hard one" : "a hard one of " + kib(stack.rlim_max));
}

// The wipe measures the stack with mincore, page by page below its frame;
// where the kernel answers EAGAIN (it had no page for its answer) nothing
// below is counted as mapped, and nothing is wiped: the run as it would be
// without the wipe.
const std::string no_wipe = "--fail=mincore:EAGAIN";

TEST_P(TightStack, TheWipeCrashesNoRunAndLeavesNoPasswordBelow) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime needs more stack than the program";
    }
    const stack_case& c = GetParam();
    const std::string variable = c.environment == 0 ? "" : "PAD=" + std::string(c.environment - 5, 'p');
    // Where the stack's top lies moves by up to two pages from run to run:
    // where even the usage line is lost now and then, start-up itself
    // overflows at this limit.
    constexpr int probes = 100;
    int lost = 0;
    std::map<std::string, int> endings;  // of the runs lost, by how they ended
    for (int i = 0; i < probes; ++i) {
        test::outcome u = test::run({.path = exe, .argv = {"tarnwick"}, .in_child = under_stack(c, variable)});
        if (!(u.exited_with(1) && u.err == usage)) {
            ++lost;
            ++endings[u.out.empty() && u.err.empty() ? u.ending() : u.describe()];
        }
    }
    if (lost > 0) {
        std::string how;
        for (const auto& [ending, n] : endings) {
            how += how.empty() ? std::to_string(n) + " of " + std::to_string(probes) + " usage runs " + ending
                               : ", " + std::to_string(n) + " " + ending;
        }
        GTEST_SKIP() << "the command " << (lost == probes ? "cannot start" : "does not always start") << " under "
                     << limit_words(c.stack) << " with " << c.environment << " bytes of environment: " << how;
    }
    const std::string password = distinct_password(72);
    // A hash may overflow a limit the usage line fits, now and then: where
    // more than two runs with the wipe are lost, as many run without it
    // (below that the check holds whatever they do). The launcher sets the
    // limit, since it needs more stack itself. Root looks at each hashing run
    // in its final write, and gives every run one salt, so one reference run
    // checks them all.
    constexpr int runs = 40;
    int lost_with = 0;
    int lost_without = 0;
    std::string how_with;
    const bool looks = geteuid() == 0;
    const bool salted = !launcher_cannot_look();
    std::vector<std::string> faults = {"--stack-limit=" + limit_text(c.stack.rlim_cur) + ":" +
                                       limit_text(c.stack.rlim_max)};
    if (salted) {
        faults.push_back(random_bytes(known_salt));
    }
    int looked_at = 0;
    std::vector<test::printed_hash> hashes;
    // A run that hashed, its hash kept for the check; false for one lost.
    auto hashed = [&hashes](const test::outcome& o, const std::string& from) {
        if (!o.exited_with(0)) {
            return false;
        }
        EXPECT_EQ(o.err, "") << from;
        hashes.push_back({.hash = o.out, .from = from});
        return true;
    };
    test::launch wiping = under(faults, {"tarnwick", password});
    wiping.in_child = under_stack(c, variable, false);
    std::vector<std::string> unwiped_faults = faults;
    unwiped_faults.push_back(no_wipe);
    test::launch unwiped = under(unwiped_faults, {"tarnwick", password});
    unwiped.in_child = wiping.in_child;
    for (int i = 0; i < runs; ++i) {
        const std::string with = "run " + std::to_string(i) + " with the wipe";
        std::optional<final_write> f;
        if (looks) {
            f = stopped_in_final_write(wiping, false);
            f->outcome.out = f->written;
        }
        const test::outcome o = f ? f->outcome : test::run(wiping);
        if (!hashed(o, with)) {
            ++lost_with;
            how_with = o.describe();
        } else if (f) {
            ++looked_at;
            ASSERT_TRUE(f->writing && f->sp) << with << " never blocked in its final write";
            ASSERT_FALSE(f->below.empty()) << "nothing of the stack below the write of " << with << " could be read";
            std::size_t piece = password_piece_in(f->below, password);
            ASSERT_EQ(piece, std::string::npos) << "a piece of the password lies " << f->below.size() - piece
                                                << " bytes below the write of " << with << ", of "
                                                << f->below.size() << " mapped";
        }
    }
    for (int i = 0; lost_with > 2 && i < runs; ++i) {
        if (!hashed(test::run(unwiped), "run " + std::to_string(i) + " without the wipe")) {
            ++lost_without;
        }
    }
    if (salted) {
        test::expect_each_is(test::reference_hash(password, setting_with_salt(known_salt)), hashes);
    } else {
        test::expect_hashes_of(password, hashes);
    }
    // Where every usage run starts, some hashes do (measured: at most a
    // tenth lost, with the wipe or without).
    EXPECT_LT(lost_with, runs) << "not one run hashed with the wipe (" << how_with << ")";
    // More often than chance allows: a wipe that reached past the stack's
    // end would lose nearly every run.
    const double allowed = lost_without + 2 + 3 * std::sqrt(static_cast<double>(lost_with + lost_without));
    EXPECT_LE(lost_with, allowed) << "runs lost with the wipe " << lost_with << " of " << runs << ", without it "
                                  << lost_without << " (" << how_with << ")";
    if (looks) {
        EXPECT_GT(looked_at, 0) << "no run hashed to be looked at";
    }
}

std::vector<stack_case> every_stack_case() {
    std::vector<stack_case> cases;
    auto kib = [](rlim_t k) { return k * 1024; };
    for (rlim_t k : {12, 16, 20, 24, 28, 32, 36, 40}) {
        for (std::size_t env : {std::size_t{0}, std::size_t{2000}, std::size_t{16000}}) {
            cases.push_back({"stack" + std::to_string(k) + "KiB_env" + std::to_string(env),
                             rlimit{.rlim_cur = kib(k), .rlim_max = kib(k)}, env});
        }
    }
    for (rlim_t k : {12, 16, 24}) {
        for (std::size_t env : {std::size_t{0}, std::size_t{2000}}) {
            cases.push_back({"soft" + std::to_string(k) + "KiBHardUnlimited_env" + std::to_string(env),
                             rlimit{.rlim_cur = kib(k), .rlim_max = RLIM_INFINITY}, env});
        }
    }
    for (std::size_t env : {std::size_t{0}, std::size_t{16000}}) {
        cases.push_back({"unlimited_env" + std::to_string(env), rlimit{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY},
                         env});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FaultsInBothBuilds, TightStack, testing::ValuesIn(every_stack_case()),
                         [](const testing::TestParamInfo<stack_case>& info) { return info.param.name; });

}  // namespace
}  // namespace fault
