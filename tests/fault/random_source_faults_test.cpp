// The random source under the kernel's faults: getrandom failing or missing,
// random devices missing or counterfeit, how often the source is read, and a
// pool that is not ready yet, with the warning its wait gives after a minute.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fault/fault_fixture.hpp"
#include "tests/support/full_pipe.hpp"
#include "tests/support/hash_checks.hpp"
#include "tests/support/reference_bcrypt.hpp"

namespace fault {
namespace {

// --- the system call is missing ------------------------------------------

TEST_F(Faults, WithoutTheSystemCallTheDeviceServes) {
    // The opens it counts are read out of the command's memory.
    if (auto why = launcher_cannot_look()) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "correct horse battery staple";
    test::outcome o = run({"--getrandom-errno=ENOSYS"}, {"tarnwick", password});
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<std::string> opened;
    for (const call& c : device_opens(calls())) {
        opened.push_back(c.path);
    }
    // Both devices are opened (and checked) before anything waits: the
    // pool's readiness is waited for on /dev/random, the bytes come from
    // /dev/urandom.
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/random", "/dev/urandom"})) << describe(calls());
}

// --- a password over the limit touches no random source --------------------

struct too_long_case {
    std::string name;
    std::vector<std::string> faults;
    std::string password;
};

void PrintTo(const too_long_case& c, std::ostream* os) { *os << c.name; }

class TooLongPassword : public Faults, public testing::WithParamInterface<too_long_case> {};

TEST_P(TooLongPassword, GivesTheErrorLineWithoutReading) {
    test::outcome o = run(GetParam().faults, {"tarnwick", GetParam().password});
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    EXPECT_EQ(o.err, too_long);
    EXPECT_EQ(o.out, "");
    std::vector<call> seen = calls();
    EXPECT_TRUE(reads(seen).empty()) << describe(seen);
    EXPECT_TRUE(device_opens(seen).empty()) << describe(seen);
}

std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TooLongPassword,
    testing::Values(too_long_case{"bytes73NothingRandom", nothing_random, std::string(73, 'a')},
                    too_long_case{"twoByteChars74NothingRandom", nothing_random, repeat("\xc3\xa9", 37)},
                    too_long_case{"bytes73NoSyscallNoDevices",
                                  {"--getrandom-errno=ENOSYS", "--open-errno=ENOENT", "--open-prefix=/dev/"},
                                  std::string(73, 'a')},
                    // The pool is never ready: the line comes at once all the same.
                    too_long_case{"bytes73PoolNeverReady", {pool_never_ready}, std::string(73, 'a')}),
    [](const testing::TestParamInfo<too_long_case>& info) { return info.param.name; });

// --- how often the source is read ------------------------------------------

struct read_count_case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::size_t reads;
};

void PrintTo(const read_count_case& c, std::ostream* os) { *os << c.name; }

class ReadCount : public Faults, public testing::WithParamInterface<read_count_case> {};

// With the pool ready, a hash takes one getrandom call that cannot wait, and
// nothing else: no device opened, nothing polled, no thread.
TEST_P(ReadCount, OneNonBlockingReadOfSixteenBytesPerHash) {
    test::launch l = under({}, GetParam().argv);
    l.in_child = without_leak_check();
    test::outcome o = test::run(l);
    EXPECT_TRUE(o.exited_with(GetParam().status)) << o.describe();
    std::vector<call> seen = calls();
    std::vector<call> r = reads(seen);
    ASSERT_EQ(r.size(), GetParam().reads) << describe(seen);
    for (const call& c : r) {
        EXPECT_EQ(c.len, 16U) << describe(seen);
        EXPECT_EQ(c.flags, grnd_nonblock) << describe(seen);
    }
    EXPECT_TRUE(device_opens(seen).empty()) << describe(seen);
    // A ready pool needs no watcher: no thread, no timed wait.
    EXPECT_EQ(count_of(seen, "clone"), 0U) << describe(seen);
    EXPECT_EQ(count_of(seen, "sleep"), 0U) << describe(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadCount,
    testing::Values(read_count_case{"hash", {"tarnwick", "hunter2"}, 0, 1},
                    read_count_case{"emptyPassword", {"tarnwick", ""}, 0, 1},
                    read_count_case{"bytes72", {"tarnwick", std::string(72, 'z')}, 0, 1},
                    read_count_case{"furtherArguments", {"tarnwick", "one", "two", "three"}, 0, 1},
                    read_count_case{"usage", {"tarnwick"}, 1, 0},
                    read_count_case{"usageEmptyVector", {}, 1, 0},
                    read_count_case{"tooLong", {"tarnwick", std::string(73, 'z')}, 1, 0}),
    [](const testing::TestParamInfo<read_count_case>& info) { return info.param.name; });


// --- bytes the kernel gives ----------------------------------------------------

struct given_bytes_case {
    std::string name;
    std::string given;  // every getrandom's answer
    std::string salt;   // the 16 bytes the command reads of it
};

void PrintTo(const given_bytes_case& c, std::ostream* os) { *os << c.name; }

class GivenRandomBytes : public Faults, public testing::WithParamInterface<given_bytes_case> {};

// Whatever bytes a ready pool gives are the salt: the command prints the hash
// the reference makes with them, the same string in every run.
TEST_P(GivenRandomBytes, AreTheSaltOfEveryRun) {
    // The launcher writes them into the command's memory.
    if (auto why = launcher_cannot_look()) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "salted by the kernel";
    const std::string expected = test::reference_hash(password, setting_with_salt(GetParam().salt));
    for (const std::string run : {"first run", "second run"}) {
        test::outcome o = Faults::run({random_bytes(GetParam().given)}, {"tarnwick", password});
        std::vector<call> seen = calls();
        ASSERT_TRUE(o.exited_with(0)) << run << ": " << o.describe();
        EXPECT_EQ(o.out, expected) << run;
        EXPECT_EQ(o.err, "") << run;
        std::vector<call> r = reads(seen);
        ASSERT_EQ(r.size(), 1U) << run << ": " << describe(seen);
        EXPECT_EQ(r[0].action, "given") << run << ": " << describe(seen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GivenRandomBytes,
    // Fewer bytes than a call asks for repeat, more are cut.
    testing::Values(given_bytes_case{"sixteen", known_salt, known_salt},
                    given_bytes_case{"zerosThenOnes", std::string(8, '\0') + std::string(8, '\xff'),
                                     std::string(8, '\0') + std::string(8, '\xff')},
                    given_bytes_case{"fewerRepeated", "\x01\x02\x7f\x80\xfe", "\x01\x02\x7f\x80\xfe\x01\x02\x7f\x80\xfe\x01\x02\x7f\x80\xfe\x01"},
                    given_bytes_case{"moreCut", known_salt + "never read", known_salt}),
    [](const testing::TestParamInfo<given_bytes_case>& info) { return info.param.name; });

// Given bytes answer every call at once: a pool that is not ready, or calls
// that fail, cannot be had with them, and the launcher says so before it
// starts anything.
TEST_F(Faults, GivenRandomBytesTakeNoOtherRandomFault) {
    for (const std::string& other : {std::string("--getrandom-errno=EIO"), pool_ready_after(1000)}) {
        test::outcome o = Faults::run({random_bytes(known_salt), other}, {"tarnwick", "never hashed"});
        EXPECT_TRUE(o.exited_with(125)) << other << ": " << o.describe();
        EXPECT_TRUE(o.err.starts_with("fault_launcher: --random-bytes")) << other << ": " << o.err;
        EXPECT_EQ(o.out, "") << other;
    }
}

// Where the launcher may not write the bytes (a user other than root, and a
// command that is not dumpable), the command gets no answer that the kernel
// would not give: it is killed before it reads on, and the launcher fails.
TEST_F(Faults, GivenRandomBytesThatCannotBeWrittenEndTheRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "running the launcher as another user needs root";
    }
    std::optional<account> user = nobody();
    if (!user) {
        GTEST_SKIP() << "no user \"nobody\" to run the launcher as";
    }
    test::outcome o = test::run(under_as(*user, {random_bytes(known_salt)}, {"tarnwick", "never hashed"}));
    std::vector<call> seen = calls();
    EXPECT_TRUE(o.exited_with(125)) << o.describe();
    // The launcher's line alone: nothing of the command after it.
    std::vector<std::string> err = lines_of(o.err);
    ASSERT_EQ(err.size(), 1U) << o.err;
    EXPECT_TRUE(err[0].starts_with("fault_launcher: process_vm_writev")) << o.err;
    EXPECT_EQ(o.out, "");
    std::vector<call> r = reads(seen);
    ASSERT_EQ(r.size(), 1U) << describe(seen);
    EXPECT_EQ(r[0].action, "given") << describe(seen);
    std::optional<call> end = program_end();
    EXPECT_FALSE(end) << "the launcher saw the command end: " << describe(seen);
}

// --- the pool is not ready yet ----------------------------------------------

// The two ways of reading: getrandom, or where it is missing the devices.
// `warning` is the line that names what is waited on.
struct path_case {
    std::string name;
    std::vector<std::string> faults;
    std::string warning;
};

void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }

const path_case getrandom_path{"getrandom", {}, "getrandom: " + warning_text};
const path_case device_path{"deviceFallback", {"--getrandom-errno=ENOSYS"}, "/dev/random: " + warning_text};
const auto both_paths = testing::Values(getrandom_path, device_path);
std::string path_name(const testing::TestParamInfo<path_case>& info) { return info.param.name; }

bool on_the_device_path(const path_case& c) { return c.name == device_path.name; }

// The device path's wait is a poll the launcher must look into.
std::optional<std::string> cannot_hold(const path_case& c) {
    return on_the_device_path(c) ? launcher_cannot_look() : std::nullopt;
}

// The start of the run, as the launcher saw it.
double start_of(const std::vector<call>& seen) {
    for (const call& c : seen) {
        if (c.kind == "start") {
            return c.t;
        }
    }
    throw std::runtime_error("no start line in the report");
}

// The main thread waited in a blocking getrandom, or on the device path in a
// poll of /dev/random without a timeout, and then read the salt.
void expect_the_main_thread_waited(const path_case& path, const std::vector<call>& seen, double ready_at) {
    std::vector<call> r = reads(seen);
    ASSERT_FALSE(r.empty()) << describe(seen);
    EXPECT_EQ(r.front().flags, grnd_nonblock) << "the first ask must not wait: " << describe(seen);
    std::optional<double> released = release_time(seen);
    ASSERT_TRUE(released) << "nothing waited: " << describe(seen);
    EXPECT_GE(*released, ready_at - 0.05) << describe(seen);
    std::vector<call> waits = pool_waits(seen);
    if (on_the_device_path(path)) {
        EXPECT_EQ(r.size(), 1U) << describe(seen);
        ASSERT_EQ(waits.size(), 1U) << "one wait on /dev/random: " << describe(seen);
        EXPECT_EQ(waits[0].timeout, -1) << "the wait has a limit: " << describe(seen);
        EXPECT_TRUE(waits[0].main_thread()) << "the watcher waits for the pool: " << describe(seen);
        EXPECT_TRUE(waits[0].held()) << describe(seen);
        auto urandom = std::find_if(seen.begin(), seen.end(),
                                    [](const call& c) { return c.kind == "read" && c.device == "urandom"; });
        ASSERT_NE(urandom, seen.end()) << "no read of /dev/urandom: " << describe(seen);
        EXPECT_GE(urandom->t, *released) << describe(seen);
        EXPECT_TRUE(urandom->main_thread()) << describe(seen);
        return;
    }
    // getrandom: asked again, blocking, by the main thread, and held until the
    // pool is ready. Nothing is opened, polled or read from a device.
    ASSERT_EQ(r.size(), 2U) << describe(seen);
    EXPECT_EQ(r[1].flags, 0U) << describe(seen);
    EXPECT_EQ(r[1].len, 16U) << describe(seen);
    EXPECT_TRUE(r[1].held()) << "the blocking read did not wait for the pool: " << describe(seen);
    EXPECT_TRUE(r[1].main_thread()) << "the blocking read is the watcher's, not the main thread's: " << describe(seen);
    EXPECT_TRUE(waits.empty()) << "a poll of /dev/random on the getrandom path: " << describe(seen);
    EXPECT_TRUE(device_opens(seen).empty()) << describe(seen);
    EXPECT_EQ(count_of(seen, "read"), 0U) << describe(seen);
}

// One watcher, started once the pool was found not ready and before the
// wait, with one timed wait on the monotonic clock, which is returned.
std::optional<call> expect_one_watcher(const path_case& path, const std::vector<call>& seen) {
    std::vector<call> clones = all_of_kind(seen, "clone");
    std::vector<call> sleeps = all_of_kind(seen, "sleep");
    std::vector<call> r = reads(seen);
    EXPECT_EQ(clones.size(), 1U) << "one watcher thread: " << describe(seen);
    EXPECT_EQ(sleeps.size(), 1U) << "one timed wait: " << describe(seen);
    if (clones.size() != 1 || sleeps.size() != 1 || r.empty()) {
        return std::nullopt;
    }
    EXPECT_TRUE(clones[0].main_thread()) << describe(seen);
    EXPECT_GT(clones[0].t, r[0].t) << "the watcher started before the read that may not wait: " << describe(seen);
    if (on_the_device_path(path)) {
        std::vector<call> opens = device_opens(seen);
        EXPECT_EQ(opens.size(), 2U) << describe(seen);
        EXPECT_TRUE(opens.size() == 2 && clones[0].t > opens[1].t)
            << "the watcher started before the devices were checked: " << describe(seen);
    }
    std::optional<double> released = release_time(seen);
    EXPECT_TRUE(!released || clones[0].t < *released) << describe(seen);
    const call& sleep = sleeps[0];
    EXPECT_TRUE(sleep.deadline_wait()) << "not a wait to a deadline on the monotonic clock: " << describe(seen);
    EXPECT_FALSE(sleep.main_thread()) << "the main thread sleeps: " << describe(seen);
    EXPECT_GE(sleep.t, clones[0].t) << describe(seen);
    return sleep;
}

class SlowPool : public Faults, public testing::WithParamInterface<path_case> {};

// A pool that is ready after three seconds: the run waits for it without a
// word and then hashes. The watcher's minute is still running at the end.
TEST_P(SlowPool, AFewSecondsGiveNoWarning) {
    if (std::optional<std::string> why = cannot_hold(GetParam())) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "hunter2";
    std::vector<std::string> faults = GetParam().faults;
    faults.push_back(pool_ready_after(3000));
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = without_leak_check();
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<call> seen = calls();
    expect_the_main_thread_waited(GetParam(), seen, start_of(seen) + 3.0);
    std::optional<call> sleep = expect_one_watcher(GetParam(), seen);
    ASSERT_TRUE(sleep) << describe(seen);
    EXPECT_EQ(sleep->action, "run") << describe(seen);
}

// The watcher wakes only after the main thread has got its bytes and made its
// next call: the read has completed, and the watcher says nothing.
TEST_P(SlowPool, AReadCompletedBeforeTheMinuteIsUpGivesNoWarning) {
    if (std::optional<std::string> why = cannot_hold(GetParam())) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "just in time";
    std::vector<std::string> faults = GetParam().faults;
    faults.insert(faults.end(), {pool_ready_after(1000), timed_waits_after_read});
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = without_leak_check();
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "") << "a warning after the read had completed";
    test::expect_hash_of(password, o.out);
    std::vector<call> seen = calls();
    expect_the_main_thread_waited(GetParam(), seen, start_of(seen) + 1.0);
    ASSERT_TRUE(expect_one_watcher(GetParam(), seen)) << describe(seen);
    // The watcher's wait did end, after the read.
    std::vector<call> woken = all_of_kind(seen, "wake");
    std::vector<call> expired = all_of_kind(seen, "expire");
    ASSERT_EQ(woken.size(), 1U) << "the main thread made no call after its read: " << describe(seen);
    ASSERT_EQ(expired.size(), 1U) << "the watcher was not waiting when the read completed: " << describe(seen);
    EXPECT_GE(expired[0].t, *release_time(seen)) << describe(seen);
}

// No thread can be had (RLIMIT_NPROC or a pids limit: EAGAIN; no memory; a
// sandbox that refuses clone3 as unknown and clone outright): the read waits
// all the same, without a warning, and the hash follows.
struct no_thread_case {
    std::string name;
    std::vector<std::string> faults;
};

struct no_thread_param {
    path_case path;
    no_thread_case refusal;
};

void PrintTo(const no_thread_param& c, std::ostream* os) { *os << c.path.name << "_" << c.refusal.name; }

class NoThread : public Faults, public testing::WithParamInterface<no_thread_param> {};

TEST_P(NoThread, TheReadWaitsWithoutAWarning) {
    const no_thread_param& c = GetParam();
    if (std::optional<std::string> why = cannot_hold(c.path)) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "alone";
    std::vector<std::string> faults = c.path.faults;
    faults.insert(faults.end(), {pool_ready_after(1500), timed_waits_at_once});
    faults.insert(faults.end(), c.refusal.faults.begin(), c.refusal.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = without_leak_check();
    bool hung = false;
    test::outcome o = run_within(l, 30, hung);
    std::vector<call> seen = calls();
    ASSERT_FALSE(hung) << describe(seen);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "") << "a warning without a watcher";
    test::expect_hash_of(password, o.out);
    expect_the_main_thread_waited(c.path, seen, start_of(seen) + 1.5);
    EXPECT_EQ(count_of(seen, "sleep"), 0U) << describe(seen);
}

std::vector<no_thread_param> every_no_thread_case() {
    const std::vector<no_thread_case> refusals = {
        {"cloneAgain", {"--fail=clone3:EAGAIN", "--fail=clone:EAGAIN"}},
        {"cloneNoMemory", {"--fail=clone3:ENOMEM", "--fail=clone:ENOMEM"}},
        {"sandboxRefusesClone", {"--fail=clone3:ENOSYS", "--fail=clone:EPERM"}},
    };
    std::vector<no_thread_param> cases;
    for (const path_case& path : {getrandom_path, device_path}) {
        for (const no_thread_case& r : refusals) {
            cases.push_back({path, r});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, NoThread, testing::ValuesIn(every_no_thread_case()),
                         [](const testing::TestParamInfo<no_thread_param>& info) {
                             return info.param.path.name + "_" + info.param.refusal.name;
                         });

// Inherited signal states and limits beside the wait, none of which the
// warning needs.
struct inherited_case {
    std::string name;
    std::vector<std::string> faults;
    setup limits;
};

struct warning_case {
    path_case path;
    inherited_case inherited;
};

void PrintTo(const warning_case& c, std::ostream* os) { *os << c.path.name << "_" << c.inherited.name; }

class WarningOfASlowPool : public Faults, public testing::WithParamInterface<warning_case> {};

// The watcher's minute is up (at once, here) while the pool is not ready:
// exactly one line naming what is waited on, from the watcher; the main
// thread waits on until the pool is ready, then the hash.
TEST_P(WarningOfASlowPool, OneLineThenTheReadWaitsOn) {
    const warning_case& c = GetParam();
    if (std::optional<std::string> why = cannot_hold(c.path)) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "patience";
    std::vector<std::string> faults = c.path.faults;
    faults.insert(faults.end(), {pool_ready_after(2000), timed_waits_at_once});
    faults.insert(faults.end(), c.inherited.faults.begin(), c.inherited.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = all_of({c.inherited.limits, without_leak_check()});
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(o.err, c.path.warning) << "exactly one line";
    std::vector<call> seen = calls();
    expect_the_main_thread_waited(c.path, seen, start_of(seen) + 2.0);
    std::optional<call> sleep = expect_one_watcher(c.path, seen);
    ASSERT_TRUE(sleep) << describe(seen);
    EXPECT_EQ(sleep->action, "expire") << describe(seen);
}

std::vector<warning_case> every_warning_case() {
    const std::vector<inherited_case> inherited = {
        {"alarmDefault", {}, {}},
        {"alarmIgnored", {"--ignore=ALRM"}, {}},
        {"alarmBlocked", {"--block=ALRM"}, {}},
        {"everySignalBlocked", {"--block=ALRM", "--block=TERM", "--block=INT", "--block=HUP", "--block=USR1"}, {}},
        {"noQueuedSignals", {}, no_queued_signals()},
        // The calls a timer would take, all failing: the warning needs none.
        {"noTimerCalls",
         {"--fail=timer_create:EPERM", "--fail=timer_settime:EPERM", "--fail=setitimer:EPERM",
#ifdef SYS_timer_settime64
          "--fail=timer_settime64:EPERM",
#endif
#ifdef SYS_alarm
          "--fail=alarm:EPERM",
#endif
         },
         {}},
    };
    std::vector<warning_case> cases;
    for (const path_case& path : {getrandom_path, device_path}) {
        for (const inherited_case& i : inherited) {
            cases.push_back({path, i});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, WarningOfASlowPool, testing::ValuesIn(every_warning_case()),
                         [](const testing::TestParamInfo<warning_case>& info) {
                             return info.param.path.name + "_" + info.param.inherited.name;
                         });

// The real minute, once on each path: the pool is ready after 65 s; the line
// comes 60 s into the read while the pool is still not ready, and the hash
// once it is.
TEST_P(SlowPool, TheRealMinuteWarnsOnceWhileWaitingThenHashes) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the release build waits out the real minute; the sanitizer build checks the warning "
                        "with the watcher's wait ended at once, and does not wait a minute";
    }
    if (!FAULT_REAL_MINUTE) {
        GTEST_SKIP() << "the release build for this machine waits out the real minute; a cross build checks the "
                        "warning with the watcher's wait ended at once, and does not wait a minute";
    }
    if (std::optional<std::string> why = cannot_hold(GetParam())) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "patience";
    std::vector<std::string> faults = GetParam().faults;
    faults.push_back(pool_ready_after(65000));
    test::running child = test::start(under(faults, {"tarnwick", password}));

    // Read standard error as it comes, up to the first line.
    std::string early;
    double first_line_at = 0;
    double give_up = monotonic_now() + 120;
    while (early.find('\n') == std::string::npos && monotonic_now() < give_up) {
        pollfd p{.fd = child.err, .events = POLLIN, .revents = 0};
        int n = poll(&p, 1, 1000);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
        }
        if (n == 0) {
            continue;
        }
        if (read_some(child.err, early) == 0) {
            break;
        }
        first_line_at = monotonic_now();
    }
    test::outcome o = test::finish(child);
    o.err = early + o.err;
    std::vector<call> seen = calls();

    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(o.err, GetParam().warning) << "exactly one line: " << o.describe();
    std::vector<call> r = reads(seen);
    ASSERT_FALSE(r.empty()) << describe(seen);
    std::optional<double> released = release_time(seen);
    ASSERT_TRUE(released) << describe(seen);
    double since_read = first_line_at - r[0].t;
    EXPECT_GE(since_read, 59.5) << "the warning came early, " << since_read << " s into the read";
    EXPECT_LE(since_read, 63.0) << "the warning came late, " << since_read << " s into the read";
    EXPECT_LT(first_line_at, *released) << "the warning came after the pool was ready, at " << *released - r[0].t
                                        << " s";
    expect_the_main_thread_waited(GetParam(), seen, start_of(seen) + 65.0);
    std::optional<call> sleep = expect_one_watcher(GetParam(), seen);
    ASSERT_TRUE(sleep) << describe(seen);
    EXPECT_EQ(sleep->action, "run") << describe(seen);
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowPool, both_paths, path_name);

// The warning goes out whole though its write is interrupted. A send
// timeout makes a stop and continue fail the blocked write with EINTR,
// where it would otherwise restart.
TEST_F(Faults, AnInterruptedWarningIsWrittenAgain) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "seeing the watcher sit in its write (/proc/PID/task/TID/syscall) of a process that cannot "
                        "be dumped needs root";
    }
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    int reader = pair[0];
    int writer = pair[1];
    timeval send_timeout{.tv_sec = 30, .tv_usec = 0};
    ASSERT_EQ(setsockopt(writer, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout), 0)
        << std::strerror(errno);
    int flags = fcntl(writer, F_GETFL);
    ASSERT_EQ(fcntl(writer, F_SETFL, flags | O_NONBLOCK), 0) << std::strerror(errno);
    std::size_t filler = 0;
    const std::string block(4096, 'x');
    for (;;) {
        ssize_t n = write(writer, block.data(), block.size());
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        ASSERT_GT(n, 0) << std::strerror(errno);
        filler += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(fcntl(writer, F_SETFL, flags), 0) << std::strerror(errno);

    const std::string password = "interrupted";
    test::launch l = under({pool_ready_after(6000), timed_waits_at_once}, {"tarnwick", password});
    l.capture_err = false;
    l.in_child = all_of({[writer] {
                             if (dup2(writer, STDERR_FILENO) < 0) {
                                 setup_failed("dup2");
                             }
                         },
                         without_leak_check()});
    test::running child = test::start(l);
    close(writer);
    std::optional<call> sleep = wait_for([](const call& c) { return c.kind == "sleep"; }, 30);
    bool writing = sleep && test::proc::wait_until_in(sleep->pid, {SYS_write}, sleep->tid);
    bool stopped = false;
    if (writing) {
        stopped = kill(sleep->pid, SIGSTOP) == 0 && test::proc::wait_until_stopped(sleep->pid);
        kill(sleep->pid, SIGCONT);
    }
    // The filler, then what the command wrote, to the end of the stream.
    std::string got;
    while (read_some(reader, got) > 0) {
    }
    close(reader);
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(sleep) << "no watcher: " << describe(seen) << o.describe();
    ASSERT_TRUE(writing) << "the watcher never sat in its write: " << describe(seen);
    ASSERT_TRUE(stopped) << "the command was not stopped";
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    ASSERT_GE(got.size(), filler);
    EXPECT_EQ(got.substr(filler), getrandom_path.warning) << "the interrupted warning was not written again";
}

// Standard error a full pipe that does not block: the watcher's write meets
// EAGAIN, and the watcher waits in poll for room, as the command's other
// lines do, until the test reads; then the whole line comes.
TEST_F(Faults, AWarningIntoAFullStreamThatDoesNotBlockWaitsForRoom) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "seeing the watcher sit in its poll (/proc/PID/task/TID/syscall) of a process that cannot "
                        "be dumped needs root";
    }
    const std::string password = "room to speak";
    test::full_pipe pipe(true);
    test::launch l = under({pool_ready_after(3000), timed_waits_at_once}, {"tarnwick", password});
    l.capture_err = false;
    l.in_child = all_of({pipe.as_stderr(), without_leak_check()});
    test::running child = test::start(l);
    pipe.started();
    std::optional<call> sleep = wait_for([](const call& c) { return c.kind == "sleep"; }, 30);
    bool waiting = sleep && test::proc::wait_until_in(sleep->pid,
                                                      {
#ifdef SYS_poll
                                                          SYS_poll,
#endif
                                                          SYS_ppoll},
                                                      sleep->tid);
    std::string got = pipe.drain();
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(sleep) << "no watcher: " << describe(seen) << o.describe();
    EXPECT_TRUE(waiting) << "the watcher never waited for room on standard error";
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(got, getrandom_path.warning) << "the warning did not come whole";
}

// A sleep or write that answers EINTR every time: the watcher gives up its
// line instead of spinning for as long as the read waits.
struct spin_case {
    std::string name;
    std::vector<std::string> faults;
};

void PrintTo(const spin_case& c, std::ostream* os) { *os << c.name; }

class InterruptedForever : public Faults, public testing::WithParamInterface<spin_case> {};

// The processor time of the children reaped so far, in seconds.
double children_cpu_seconds() {
    rusage r{};
    if (getrusage(RUSAGE_CHILDREN, &r) != 0) {
        throw std::runtime_error("getrusage");
    }
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

TEST_P(InterruptedForever, TheWatcherGivesUpInsteadOfSpinning) {
    constexpr int wait_ms = 4000;
    const std::string password = "no spinning";
    std::vector<std::string> faults = GetParam().faults;
    faults.push_back(pool_ready_after(wait_ms));
    const double before = children_cpu_seconds();
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = without_leak_check();
    test::outcome o = test::run(l);
    const double used = children_cpu_seconds() - before;
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(o.err, "") << "the line is given up";
    // The hash and the launcher's own work take a fraction of a second.
    EXPECT_LT(used, wait_ms / 1000.0 / 2) << "the run took " << used << " s of processor time in a wait of "
                                          << wait_ms / 1000.0 << " s";
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptedForever,
                         testing::Values(spin_case{"sleep",
                                                   {"--fail=clock_nanosleep:EINTR",
#ifdef SYS_clock_nanosleep_time64
                                                    "--fail=clock_nanosleep_time64:EINTR",
#endif
                                                   }},
                                         // The watcher's minute is up at once.
                                         spin_case{"write", {"--fail=write:EINTR:2", timed_waits_at_once}}),
                         [](const testing::TestParamInfo<spin_case>& info) { return info.param.name; });

// On the getrandom path nothing of /dev/random is asked for: missing,
// refused, not the kernel's device, or its poll failing, the run warns once
// and hashes all the same.
enum class device_state { as_is, zero, fifo };

struct no_device_case {
    std::string name;
    std::vector<std::string> faults;
    device_state device;  // what /dev/random is
};

void PrintTo(const no_device_case& c, std::ostream* os) { *os << c.name; }

class GetrandomPathWithoutTheDevice : public Faults, public testing::WithParamInterface<no_device_case> {};

TEST_P(GetrandomPathWithoutTheDevice, WarnsAndHashes) {
    const no_device_case& c = GetParam();
    test::scratch_dir dir;
    setup in_child;
    if (c.device != device_state::as_is) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a mount namespace with a bind mount needs root";
        }
        if (std::optional<std::string> why = cannot_mount()) {
            GTEST_SKIP() << "cannot mount over a device here: " << *why;
        }
        std::string source = "/dev/zero";
        if (c.device == device_state::fifo) {
            source = (dir.path() / "fifo").string();
            ASSERT_EQ(mkfifo(source.c_str(), 0666), 0) << std::strerror(errno);
        }
        in_child = mounted_over(source, "/dev/random");
    }
    const std::string password = "no device to ask";
    std::vector<std::string> faults = {pool_ready_after(2000), timed_waits_at_once};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = all_of({in_child, without_leak_check()});
    bool hung = false;
    test::outcome o = run_within(l, 30, hung);
    std::vector<call> seen = calls();
    ASSERT_FALSE(hung) << describe(seen);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, getrandom_path.warning);
    test::expect_hash_of(password, o.out);
    expect_the_main_thread_waited(getrandom_path, seen, start_of(seen) + 2.0);
    for (const call& k : seen) {
        EXPECT_FALSE(k.kind == "open" && k.path.starts_with("/dev/")) << describe(seen);
    }
}

// poll as the C library makes it: 32-bit targets may take ppoll or its twin
// with 64-bit times.
const std::vector<std::string> every_poll_fails = {
#ifdef SYS_poll
    "--fail=poll:ENOMEM",
#endif
#ifdef SYS_ppoll
    "--fail=ppoll:ENOMEM",
#endif
#ifdef SYS_ppoll_time64
    "--fail=ppoll_time64:ENOMEM",
#endif
};

INSTANTIATE_TEST_SUITE_P(
    Faults, GetrandomPathWithoutTheDevice,
    testing::Values(no_device_case{"randomMissing", {"--open-errno=ENOENT", "--open-prefix=/dev/random"}, device_state::as_is},
                    no_device_case{"randomDenied", {"--open-errno=EACCES", "--open-prefix=/dev/random"}, device_state::as_is},
                    no_device_case{"randomIsZero", {}, device_state::zero},
                    no_device_case{"randomIsAFifo", {}, device_state::fifo},
                    no_device_case{"pollFails", every_poll_fails, device_state::as_is}),
    [](const testing::TestParamInfo<no_device_case>& info) { return info.param.name; });

// --- a device that only looks like a random one ----------------------------

// What is mounted over a random device: another character device, or a file
// that is no device at all. A FIFO would make a plain open wait for a writer
// for ever.
enum class counterfeit { zero, fifo, socket };

struct device_case {
    std::string name;
    counterfeit what;
    std::string device;  // where it is mounted
    int error;           // whose text ends the report's first line
};

void PrintTo(const device_case& c, std::ostream* os) { *os << c.name; }

class CounterfeitDevice : public Faults, public testing::WithParamInterface<device_case> {};

// With getrandom missing, the fallback refuses anything but the kernel's own
// devices, at once and before any wait, and the run fails as the random
// source: no salt of zeros, no run that waits for ever.
TEST_P(CounterfeitDevice, IsAFailureOfTheRandomSourceAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace with a bind mount needs root";
    }
    if (std::optional<std::string> why = cannot_mount()) {
        GTEST_SKIP() << "cannot mount over a device here: " << *why;
    }
    const device_case& c = GetParam();
    test::scratch_dir dir;
    std::string source = "/dev/zero";
    int listener = -1;
    if (c.what == counterfeit::fifo) {
        source = (dir.path() / "fifo").string();
        ASSERT_EQ(mkfifo(source.c_str(), 0666), 0) << std::strerror(errno);
    } else if (c.what == counterfeit::socket) {
        source = (dir.path() / "socket").string();
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(source.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, source.c_str(), source.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 1), 0) << std::strerror(errno);
    }
    test::launch l = under({"--getrandom-errno=ENOSYS"}, {"tarnwick", "hunter2"});
    l.in_child = mounted_over(source, c.device);
    bool hung = false;
    test::outcome o = run_within(l, 20, hung);
    if (listener >= 0) {
        close(listener);
    }
    ASSERT_FALSE(hung) << "still running after 20 s: " << describe(calls());
    EXPECT_TRUE(o.exited_with(2)) << o.describe();
    EXPECT_EQ(o.out, "") << "a hash from a salt that is no random one";
    std::vector<std::string> lines = lines_of(o.err);
    ASSERT_FALSE(lines.empty()) << o.describe();
    EXPECT_EQ(lines[0], "fatal error: failed to read random data: " + c.device + ": " + std::strerror(c.error));
    expect_trace(std::vector<std::string>(lines.begin() + 1, lines.end()));
}

INSTANTIATE_TEST_SUITE_P(Faults, CounterfeitDevice,
                         testing::Values(device_case{"zeroOverUrandom", counterfeit::zero, "/dev/urandom", ENOTTY},
                                         device_case{"zeroOverRandom", counterfeit::zero, "/dev/random", ENOTTY},
                                         device_case{"fifoOverUrandom", counterfeit::fifo, "/dev/urandom", ENODEV},
                                         device_case{"fifoOverRandom", counterfeit::fifo, "/dev/random", ENODEV},
                                         device_case{"socketOverUrandom", counterfeit::socket, "/dev/urandom", ENXIO},
                                         device_case{"socketOverRandom", counterfeit::socket, "/dev/random", ENXIO}),
                         [](const testing::TestParamInfo<device_case>& info) { return info.param.name; });


}  // namespace
}  // namespace fault
