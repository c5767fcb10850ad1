// A caller's SIGALRM and its timers, met while the run waits for the pool:
// the command touches neither the disposition, nor the mask, nor any timer,
// so the caller's alarm means what it meant, and a SIGALRM from anyone else
// is just a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fault/fault_fixture.hpp"
#include "tests/support/full_pipe.hpp"
#include "tests/support/hash_checks.hpp"

namespace fault {
namespace {

// How a SIGALRM reaches the waiting run: kill, or rt_sigqueueinfo with the
// code of a POSIX timer, which the kernel lets any process send.
enum class sent_as { kill, posix_timer };

bool send_alarm(pid_t pid, sent_as how) {
    if (how == sent_as::kill) {
        return kill(pid, SIGALRM) == 0;
    }
    siginfo_t info{};
    info.si_signo = SIGALRM;
    info.si_code = SI_TIMER;
    info.si_value.sival_int = 0;
    return syscall(SYS_rt_sigqueueinfo, pid, SIGALRM, &info) == 0;
}

// A SIGALRM sent by someone else while the run waits never warns. It is the
// sender's and the caller's: ignored, it is dropped and the run goes on;
// under the default action it ends the run, at once.
struct stray_case {
    std::string name;
    std::vector<std::string> faults;  // how SIGALRM is inherited
    setup limits;
    sent_as how;
    bool ends_the_run;
};

void PrintTo(const stray_case& c, std::ostream* os) { *os << c.name; }

class StrayAlarm : public Faults, public testing::WithParamInterface<stray_case> {};

TEST_P(StrayAlarm, DuringTheWaitGivesNoWarning) {
    const stray_case& c = GetParam();
    const std::string password = "hunter2";
    std::vector<std::string> faults = {pool_ready_after(3000)};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = c.limits;
    test::running child = test::start(l);
    std::optional<call> held = wait_for_hold(30);
    bool sent = held && send_alarm(held->pid, c.how);
    int send_error = errno;
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "nothing was held: " << describe(calls()) << o.describe();
    ASSERT_TRUE(sent) << std::strerror(send_error);
    EXPECT_EQ(o.err, "") << "a SIGALRM that is nobody's timer warned";
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(calls());
    if (c.ends_the_run) {
        EXPECT_TRUE(o.killed_by(SIGALRM)) << o.describe();
        EXPECT_EQ(o.out, "");
        EXPECT_LT(end->t - held->t, 2.5) << "it waited for the pool: " << describe(calls());
        return;
    }
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    std::optional<double> released = release_time(calls());
    ASSERT_TRUE(released) << describe(calls());
    EXPECT_GE(end->t, *released) << describe(calls());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StrayAlarm,
    testing::Values(stray_case{"ignored", {"--ignore=ALRM"}, {}, sent_as::kill, false},
                    stray_case{"noQueuedSignalsIgnored", {"--ignore=ALRM"}, no_queued_signals(), sent_as::kill, false},
                    stray_case{"default", {}, {}, sent_as::kill, true},
                    stray_case{"noQueuedSignalsDefault", {}, no_queued_signals(), sent_as::kill, true},
                    stray_case{"asPosixTimerIgnored", {"--ignore=ALRM"}, {}, sent_as::posix_timer, false},
                    stray_case{"asPosixTimerDefault", {}, {}, sent_as::posix_timer, true}),
    [](const testing::TestParamInfo<stray_case>& info) { return info.param.name; });

// --- the caller's own SIGALRM ----------------------------------------------

// A caller's ITIMER_REAL (alarm(2) before exec: a watchdog) that runs out
// while the run waits is the caller's signal: the disposition and mask the
// caller gave decide, at once.
enum class alarm_outcome { ends_during_the_wait, hashes };

struct callers_alarm_case {
    std::string name;
    std::vector<std::string> faults;  // how SIGALRM is inherited
    alarm_outcome outcome;
    bool pending_after;  // SIGALRM pending while the hash is written
};

void PrintTo(const callers_alarm_case& c, std::ostream* os) { *os << c.name; }

class CallersAlarm : public Faults, public testing::WithParamInterface<callers_alarm_case> {};

TEST_P(CallersAlarm, KeepsItsMeaning) {
    const callers_alarm_case& c = GetParam();
    if (c.outcome == alarm_outcome::hashes && geteuid() != 0) {
        GTEST_SKIP() << "seeing a process that cannot be dumped sit in its write (/proc/PID/syscall) needs root";
    }
    const std::string password = "watched";
    std::vector<std::string> faults = {pool_ready_after(3000), "--alarm=1000"};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    test::full_pipe out;
    test::launch l = under(faults, {"tarnwick", password});
    l.capture_out = false;
    l.in_child = out.as_stdout();
    test::running child = test::start(l);
    out.started();
    std::optional<call> first = wait_for([](const call& k) { return k.getrandom(); }, 30);
    bool writing = first && test::proc::wait_until_in(first->pid, {SYS_write});
    bool pending = writing && test::proc::signal_pending(first->pid, SIGALRM);
    std::string hash = out.drain();
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(first) << describe(seen) << o.describe();
    EXPECT_EQ(o.err, "") << "no warning: the pool was ready after three seconds";
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(seen);
    switch (c.outcome) {
    case alarm_outcome::ends_during_the_wait:
        EXPECT_TRUE(o.killed_by(SIGALRM)) << o.describe();
        EXPECT_EQ(hash, "");
        EXPECT_LT(end->t - first->t, 2.5) << "it waited for the pool: " << describe(seen);
        break;
    case alarm_outcome::hashes:
        ASSERT_TRUE(o.exited_with(0)) << o.describe();
        test::expect_hash_of(password, hash);
        EXPECT_TRUE(writing) << "never sat in write: " << describe(seen);
        EXPECT_EQ(pending, c.pending_after) << (c.pending_after ? "the caller's SIGALRM was swallowed"
                                                                 : "a SIGALRM is pending");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CallersAlarm,
    testing::Values(callers_alarm_case{"default", {}, alarm_outcome::ends_during_the_wait, false},
                    callers_alarm_case{"ignored", {"--ignore=ALRM"}, alarm_outcome::hashes, false},
                    callers_alarm_case{"blocked", {"--block=ALRM"}, alarm_outcome::hashes, true}),
    [](const testing::TestParamInfo<callers_alarm_case>& info) { return info.param.name; });

// A watchdog where no signal can be queued for the user (RLIMIT_SIGPENDING
// 0, where no POSIX timer can be had either): the caller's one-second timer
// still ends the run at one second, whether the pool would be ready after six
// seconds, never, or never and the warning already given.
struct watchdog_case {
    std::string name;
    std::vector<std::string> pool;
    bool warned;  // the warning comes before the timer runs out
};

void PrintTo(const watchdog_case& c, std::ostream* os) { *os << c.name; }

class WatchdogWithoutQueuedSignals : public Faults, public testing::WithParamInterface<watchdog_case> {};

TEST_P(WatchdogWithoutQueuedSignals, EndsTheRunInTime) {
    std::vector<std::string> faults = GetParam().pool;
    faults.push_back("--alarm=1000");
    test::launch l = under(faults, {"tarnwick", "watched"});
    l.in_child = no_queued_signals();
    bool hung = false;
    test::outcome o = run_within(l, 20, hung);
    std::vector<call> seen = calls();
    ASSERT_FALSE(hung) << "the caller's timer did not end the run: " << describe(seen);
    EXPECT_TRUE(o.killed_by(SIGALRM)) << o.describe();
    EXPECT_EQ(o.out, "");
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(seen);
    double start = 0;
    for (const call& c : seen) {
        if (c.kind == "start") {
            start = c.t;
        }
    }
    EXPECT_LT(end->t - start, 3.0) << describe(seen);
    EXPECT_GE(end->t - start, 0.9) << describe(seen);
    bool waited = std::any_of(seen.begin(), seen.end(), [](const call& c) { return c.blocking_read() && c.held(); });
    EXPECT_TRUE(waited) << "never waited for the pool: " << describe(seen);
    EXPECT_EQ(o.err.empty(), !GetParam().warned) << o.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WatchdogWithoutQueuedSignals,
    testing::Values(watchdog_case{"poolReadyAfterSixSeconds", {pool_ready_after(6000)}, false},
                    watchdog_case{"poolNeverReady", {pool_never_ready}, false},
                    watchdog_case{"poolNeverReadyAfterTheWarning", {pool_never_ready, timed_waits_at_once}, true}),
    [](const testing::TestParamInfo<watchdog_case>& info) { return info.param.name; });

// A caller's blocked SIGALRM whose timer has run out stays the caller's
// while the run waits: blocked and pending, as /proc shows. Then the hash.
TEST_F(Faults, ABlockedAlarmStaysBlockedAndPendingWhileTheRunWaits) {
    const std::string password = "blocked and pending";
    test::running child = test::start(under({pool_ready_after(3000), "--block=ALRM", "--alarm=300"}, {"tarnwick", password}));
    std::optional<call> held = wait_for([](const call& c) { return c.blocking_read() && c.held(); }, 30);
    bool blocked = false;
    bool pending = false;
    bool still_waiting = false;
    if (held) {
        // Past the caller's timer, well before the pool is ready.
        std::optional<call> late = wait_for([](const call& c) { return c.kind == "release"; }, held->t + 1.0 - monotonic_now());
        still_waiting = !late;
        blocked = test::proc::signal_blocked(held->pid, SIGALRM);
        pending = test::proc::signal_pending(held->pid, SIGALRM);
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "never waited for the pool: " << describe(calls()) << o.describe();
    ASSERT_TRUE(still_waiting) << describe(calls());
    EXPECT_TRUE(blocked) << "SIGALRM was unblocked during the wait";
    EXPECT_TRUE(pending) << "the caller's SIGALRM was absorbed during the wait";
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
}

// A signal the caller blocked, sent to the process while its watcher sleeps
// and the pool is never ready: the watcher does not take it, so it stays
// blocked and pending, as with no other thread, until the test ends the run.
class BlockedSignal : public Faults, public testing::WithParamInterface<int> {};

TEST_P(BlockedSignal, StaysPendingWhileTheWatcherSleeps) {
    const int sig = GetParam();
    test::launch l = under({pool_never_ready, std::string("--block=") + sigabbrev_np(sig)}, {"tarnwick", "pw"});
    l.in_child = without_leak_check();
    test::running child = test::start(l);
    std::optional<call> sleep = wait_for([](const call& c) { return c.deadline_wait(); }, 30);
    bool sent = false;
    bool pending = false;
    if (sleep) {
        sent = kill(sleep->pid, sig) == 0;
        // Time for a thread that took it to die of it; none should.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pending = test::proc::signal_pending(sleep->pid, sig) && test::proc::signal_blocked(sleep->pid, sig);
        kill(sleep->pid, SIGKILL);
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(sleep) << "no watcher: " << describe(calls()) << o.describe();
    ASSERT_TRUE(sent) << std::strerror(errno);
    EXPECT_TRUE(o.killed_by(SIGKILL)) << "not ended by the test: " << o.describe();
    EXPECT_TRUE(pending) << sigabbrev_np(sig) << " is not blocked and pending during the wait";
}

INSTANTIATE_TEST_SUITE_P(Faults, BlockedSignal, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGTTOU),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// --- what the command asks of the kernel -------------------------------------

// strace of the whole run, once the executable is started: not one call on
// SIGALRM's disposition or mask, no POSIX timer, no interval timer, no alarm;
// and the warning, where there is one, in a single write.
struct strace_case {
    std::string name;
    std::vector<std::string> faults;
    std::string warning;  // all that standard error gets
};

void PrintTo(const strace_case& c, std::ostream* os) { *os << c.name; }

class SystemCalls : public Faults, public testing::WithParamInterface<strace_case> {};

// Whether a signal set as strace prints it ("[ALRM PIPE]", "~[RTMIN RT_1]")
// holds SIGALRM.
bool set_holds_alarm(const std::string& set) {
    std::size_t open = set.find('[');
    std::size_t close = set.find(']', open);
    if (open == std::string::npos || close == std::string::npos) {
        return false;
    }
    std::istringstream names(set.substr(open + 1, close - open - 1));
    bool named = false;
    for (std::string name; names >> name;) {
        named = named || name == "ALRM" || name == "SIGALRM";
    }
    bool complement = open > 0 && set[open - 1] == '~';
    return complement ? !named : named;
}

// Where a clone or clone3 line of strace ends in "= TID": the new thread.
std::optional<std::string> new_thread(const std::string& line) {
    if (!(line.starts_with("clone(") || line.starts_with("clone3("))) {
        return std::nullopt;
    }
    std::size_t at = line.rfind(" = ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string tid = line.substr(at + 3);
    if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return tid;
}

// The set a sigprocmask line changes (its second argument), or nullopt where
// it only asks (NULL).
std::optional<std::string> mask_set(const std::string& line) {
    std::string args = line.substr(line.find('(') + 1);
    std::string set = args.substr(args.find(", ") + 2);
    if (set.starts_with("NULL")) {
        return std::nullopt;
    }
    return set.substr(0, set.find(']') + 1);
}

bool touches_a_timer_or_the_alarm(const std::string& line) {
    return line.starts_with("timer_") || line.starts_with("setitimer(") || line.starts_with("alarm(") ||
           line.starts_with("getitimer(") || line.starts_with("rt_sigaction(SIGALRM,") ||
           line.starts_with("sigaction(SIGALRM,") || line.starts_with("signal(SIGALRM,");
}

TEST_P(SystemCalls, NoSignalDispositionMaskOrTimerIsTouched) {
    if (!std::filesystem::exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (geteuid() != 0 && !GetParam().faults.empty()) {
        GTEST_SKIP() << "strace run by a user other than root cannot read the signal sets that a process that is "
                        "not dumpable passes, as the watcher's creation does";
    }
    if (TARNWICK_SANITIZED && !GetParam().faults.empty()) {
        GTEST_SKIP() << "the sanitizer runtime creates the watcher's thread itself, blocking all but its own signals "
                        "and then giving the thread its creator's mask (GCC 14's does), not the one the program asks "
                        "for; the release and packaged builds are checked";
    }
    const std::string password = "traced";
    test::scratch_dir dir;
    const std::string prefix = (dir.path() / "trace").string();
    test::launch l = under(GetParam().faults, {"tarnwick", password});
    std::vector<std::string> argv = {
        "strace", "-f", "-ff", "-qq", "-s", "256", "-o", prefix, "-e",
        "trace=execve,write,clone,clone3,/^(rt_)?sig(action|procmask)$,/^signal$,/^timer_,/^setitimer$,/^alarm$,/^getitimer$"};
    argv.push_back(l.path);
    argv.insert(argv.end(), l.argv.begin() + 1, l.argv.end());
    // The leak checker stops at exit to look at the threads, which it cannot
    // do under ptrace.
    test::outcome o = test::run({.path = "/usr/bin/strace", .argv = argv, .in_child = without_leak_check()});
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(o.err, GetParam().warning);

    // The executable's own calls: its main thread's trace after its exec of
    // it, and the traces of the threads that thread started.
    std::vector<std::string> main_thread;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        bool started = false;
        for (const std::string& line : lines_of(test::read_file(entry.path()))) {
            if (line.starts_with("execve(\"" + exe + "\"") && line.ends_with("= 0")) {
                started = true;
                continue;
            }
            if (started) {
                main_thread.push_back(line);
            }
        }
    }
    ASSERT_FALSE(main_thread.empty()) << "no trace of the executable";
    std::vector<std::string> warnings;
    // The C library blocks every signal around some work of its own (glibc
    // 2.41 around setting up its random state, every glibc around creating a
    // thread, which so starts with every signal blocked) and then puts the
    // old mask back: that leaves the caller's SIGALRM as it was, blocked or
    // not.
    std::string restore_expected;
    std::vector<std::string> threads;
    for (const std::string& line : main_thread) {
        SCOPED_TRACE(line);
        if (line.starts_with("rt_sigprocmask(SIG_BLOCK, ~[], ")) {
            std::string old = line.substr(std::string("rt_sigprocmask(SIG_BLOCK, ~[], ").size());
            restore_expected = "rt_sigprocmask(SIG_SETMASK, " + old.substr(0, old.find(']') + 1) + ", ";
            continue;
        }
        if (std::optional<std::string> tid = new_thread(line)) {
            EXPECT_NE(restore_expected, "") << "a thread started with the caller's signals unblocked";
            threads.push_back(*tid);
            continue;
        }
        if (!restore_expected.empty() && line.starts_with("rt_sigprocmask(")) {
            EXPECT_TRUE(line.starts_with(restore_expected)) << "the mask was not put back";
            restore_expected.clear();
            continue;
        }
        EXPECT_FALSE(touches_a_timer_or_the_alarm(line));
        if (line.starts_with("rt_sigprocmask(") || line.starts_with("sigprocmask(")) {
            std::optional<std::string> set = mask_set(line);
            EXPECT_TRUE(!set || !set_holds_alarm(*set)) << "the caller's mask of SIGALRM changed";
        }
        if (line.starts_with("write(2,")) {
            warnings.push_back(line);
        }
    }
    EXPECT_EQ(restore_expected, "") << "every signal was left blocked";
    // The threads keep SIGALRM blocked, so that it goes to the main thread
    // as before: they may block more, never unblock it.
    for (const std::string& tid : threads) {
        for (const std::string& line : lines_of(test::read_file(prefix + "." + tid))) {
            SCOPED_TRACE("thread " + tid + ": " + line);
            EXPECT_FALSE(touches_a_timer_or_the_alarm(line));
            if (line.starts_with("rt_sigprocmask(") || line.starts_with("sigprocmask(")) {
                std::optional<std::string> set = mask_set(line);
                bool setting = line.find("SIG_SETMASK") != std::string::npos;
                bool unblocking = line.find("SIG_UNBLOCK") != std::string::npos;
                EXPECT_FALSE(set && setting && !set_holds_alarm(*set)) << "a thread unblocked SIGALRM";
                EXPECT_FALSE(set && unblocking && set_holds_alarm(*set)) << "a thread unblocked SIGALRM";
            }
            if (line.starts_with("write(2,")) {
                warnings.push_back(line);
            }
        }
    }
    if (GetParam().warning.empty()) {
        EXPECT_TRUE(warnings.empty());
    } else {
        ASSERT_EQ(warnings.size(), 1U) << "the warning in more than one write";
        std::string size = std::to_string(GetParam().warning.size());
        EXPECT_TRUE(warnings[0].ends_with(", " + size + ") = " + size)) << warnings[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    FaultsInBothBuilds, SystemCalls,
    testing::Values(strace_case{"poolReady", {}, ""},
                    strace_case{"poolWaitedFor", {pool_ready_after(1500)}, ""},
                    strace_case{"poolWaitedForPastTheWarning",
                                {pool_ready_after(1500), timed_waits_at_once},
                                "getrandom: " + warning_text},
                    strace_case{"poolWaitedForPastTheWarningAlarmBlocked",
                                {pool_ready_after(1500), timed_waits_at_once, "--block=ALRM"},
                                "getrandom: " + warning_text},
                    strace_case{"deviceWaitedForPastTheWarning",
                                {"--getrandom-errno=ENOSYS", pool_ready_after(1500), timed_waits_at_once},
                                "/dev/random: " + warning_text}),
    [](const testing::TestParamInfo<strace_case>& info) { return info.param.name; });

// --- what the launcher hands on ---------------------------------------------

// Whatever the launcher inherited (a job that a shell starts in the
// background has SIGINT and SIGQUIT ignored), the program under it starts
// with every signal at its default action and none blocked, but for those
// that the options name: the tests mean the states they ask for.
struct start_state_case {
    std::string name;
    std::vector<std::string> faults;
    unsigned long long ignored;  // SigIgn, as /proc shows it
    unsigned long long blocked;  // SigBlk
};

void PrintTo(const start_state_case& c, std::ostream* os) { *os << c.name; }

class LauncherStartState : public Faults, public testing::WithParamInterface<start_state_case> {};

constexpr unsigned long long bit_of(int signal) { return 1ULL << (signal - 1); }

unsigned long long status_mask(const std::string& status, const std::string& field) {
    const std::optional<std::uint64_t> mask = test::proc::signal_mask(status, field);
    if (!mask) {
        throw std::runtime_error("no " + field + " in /proc/PID/status");
    }
    return *mask;
}

TEST_P(LauncherStartState, IsTheDefaultsAndTheOptionsAlone) {
    test::launch l = under(GetParam().faults, {"cat", "/proc/self/status"}, "/bin/cat");
    l.in_child = [] {
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGALRM}) {
            if (signal(s, SIG_IGN) == SIG_ERR) {
                setup_failed("signal");
            }
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGHUP);
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
            setup_failed("sigprocmask");
        }
    };
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(status_mask(o.out, "SigIgn"), GetParam().ignored) << o.out;
    EXPECT_EQ(status_mask(o.out, "SigBlk"), GetParam().blocked) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LauncherStartState,
    testing::Values(start_state_case{"nothingAsked", {}, 0, 0},
                    start_state_case{"pipeIgnoredAlarmBlocked", {"--ignore=PIPE", "--block=ALRM"}, bit_of(SIGPIPE),
                                     bit_of(SIGALRM)}),
    [](const testing::TestParamInfo<start_state_case>& info) { return info.param.name; });

}  // namespace
}  // namespace fault
