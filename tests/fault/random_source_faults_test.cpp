// The random source under the kernel's faults: getrandom failing or missing,
// random devices missing or counterfeit, how often the source is read, and a
// pool that is not ready yet, with the warning its wait gives after a minute.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "tests/support/hash_checks.hpp"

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
// nothing else: no device opened, nothing polled.
TEST_P(ReadCount, OneNonBlockingReadOfSixteenBytesPerHash) {
    test::outcome o = run({}, GetParam().argv);
    EXPECT_TRUE(o.exited_with(GetParam().status)) << o.describe();
    std::vector<call> seen = calls();
    std::vector<call> r = reads(seen);
    ASSERT_EQ(r.size(), GetParam().reads) << describe(seen);
    for (const call& c : r) {
        EXPECT_EQ(c.len, 16U) << describe(seen);
        EXPECT_EQ(c.flags, grnd_nonblock) << describe(seen);
    }
    EXPECT_TRUE(device_opens(seen).empty()) << describe(seen);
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

// What a run that waited for the pool must show, once it is ready: a wait on
// /dev/random's own descriptor that ended when the pool became ready, and
// the salt read after it, from getrandom (blocking, the pool being ready) or
// from /dev/urandom.
void expect_read_after_the_wait(const path_case& path, const std::vector<call>& seen, double ready_at) {
    std::vector<call> waits = pool_waits(seen);
    ASSERT_FALSE(waits.empty()) << "never waited on /dev/random: " << describe(seen);
    EXPECT_GE(waits.front().timeout, 59000) << describe(seen);
    EXPECT_LE(waits.front().timeout, 60000) << describe(seen);
    std::optional<double> released = release_time(seen);
    ASSERT_TRUE(released) << describe(seen);
    EXPECT_GE(*released, ready_at - 0.05) << describe(seen);
    std::vector<call> r = reads(seen);
    ASSERT_FALSE(r.empty()) << describe(seen);
    EXPECT_EQ(r.front().flags, grnd_nonblock) << "the first ask must not wait: " << describe(seen);
    if (on_the_device_path(path)) {
        EXPECT_EQ(r.size(), 1U) << describe(seen);
        auto urandom = std::find_if(seen.begin(), seen.end(),
                                    [](const call& c) { return c.kind == "read" && c.device == "urandom"; });
        ASSERT_NE(urandom, seen.end()) << "no read of /dev/urandom: " << describe(seen);
        EXPECT_GE(urandom->t, *released) << describe(seen);
        return;
    }
    // getrandom: asked again, blocking, once the pool is ready; /dev/random
    // only told when.
    ASSERT_EQ(r.size(), 2U) << describe(seen);
    EXPECT_EQ(r[1].flags, 0U) << describe(seen);
    EXPECT_EQ(r[1].len, 16U) << describe(seen);
    EXPECT_EQ(r[1].action, "run") << describe(seen);
    EXPECT_GE(r[1].t, *released) << describe(seen);
    for (const call& c : seen) {
        EXPECT_FALSE(c.kind == "read" || (c.kind == "open" && c.path == "/dev/urandom")) << describe(seen);
    }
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

class SlowPool : public Faults, public testing::WithParamInterface<path_case> {};

// A pool that is ready after three seconds: the run waits for it without a
// word and then hashes.
TEST_P(SlowPool, AFewSecondsGiveNoWarning) {
    if (std::optional<std::string> why = launcher_cannot_look()) {
        GTEST_SKIP() << *why;
    }
    const std::string password = "hunter2";
    std::vector<std::string> faults = GetParam().faults;
    faults.push_back(pool_ready_after(3000));
    test::outcome o = run(faults, {"tarnwick", password});
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<call> seen = calls();
    double start = start_of(seen);
    expect_read_after_the_wait(GetParam(), seen, start + 3.0);
    EXPECT_EQ(pool_waits(seen).size(), 1U) << describe(seen);
    EXPECT_EQ(count_of(seen, "expire"), 0U) << describe(seen);
}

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

// The wait's 60-second timeout runs out (at once, here): one line naming what
// is waited on, then a wait without a limit until the pool is ready, then the
// hash.
TEST_P(WarningOfASlowPool, OneLineThenWaitsOnWithoutALimit) {
    if (std::optional<std::string> why = launcher_cannot_look()) {
        GTEST_SKIP() << *why;
    }
    const warning_case& c = GetParam();
    const std::string password = "patience";
    std::vector<std::string> faults = c.path.faults;
    faults.insert(faults.end(), {pool_ready_after(2000), timeouts_at_once});
    faults.insert(faults.end(), c.inherited.faults.begin(), c.inherited.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = c.inherited.limits;
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(o.err, c.path.warning);
    std::vector<call> seen = calls();
    std::vector<call> waits = pool_waits(seen);
    ASSERT_EQ(waits.size(), 2U) << describe(seen);
    EXPECT_GE(waits[0].timeout, 59000) << describe(seen);
    EXPECT_LE(waits[0].timeout, 60000) << describe(seen);
    EXPECT_EQ(waits[1].timeout, -1) << "the second wait has a limit: " << describe(seen);
    EXPECT_EQ(waits[1].fd, waits[0].fd) << describe(seen);
    EXPECT_EQ(count_of(seen, "expire"), 1U) << describe(seen);
    expect_read_after_the_wait(c.path, seen, start_of(seen) + 2.0);
}

std::vector<warning_case> every_warning_case() {
    const std::vector<inherited_case> inherited = {
        {"alarmDefault", {}, {}},
        {"alarmIgnored", {"--ignore=ALRM"}, {}},
        {"alarmBlocked", {"--block=ALRM"}, {}},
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
    if (std::optional<std::string> why = launcher_cannot_look()) {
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
    EXPECT_GE(since_read, 59.0) << "the warning came early, " << since_read << " s into the read";
    EXPECT_LE(since_read, 63.0) << "the warning came late, " << since_read << " s into the read";
    EXPECT_LT(first_line_at, *released) << "the warning came after the pool was ready, at " << *released - r[0].t
                                        << " s";
    expect_read_after_the_wait(GetParam(), seen, start_of(seen) + 65.0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowPool, both_paths, path_name);

// Where /dev/random cannot tell when the pool is ready (missing, refused, not
// the kernel's device, or its poll failing), the read waits in getrandom
// itself: blocking, and without a warning, however long. The salt never
// comes from the device.
enum class device_state { as_is, zero, fifo };

struct no_device_case {
    std::string name;
    std::vector<std::string> faults;
    device_state device;  // what /dev/random is
};

void PrintTo(const no_device_case& c, std::ostream* os) { *os << c.name; }

class PoolNotReadyWithoutItsDevice : public Faults, public testing::WithParamInterface<no_device_case> {};

TEST_P(PoolNotReadyWithoutItsDevice, WaitsInGetrandomWithoutAWarning) {
    if (std::optional<std::string> why = launcher_cannot_look()) {
        GTEST_SKIP() << *why;
    }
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
    std::vector<std::string> faults = {pool_ready_after(2000), timeouts_at_once};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = in_child;
    bool hung = false;
    test::outcome o = run_within(l, 30, hung);
    ASSERT_FALSE(hung) << describe(calls());
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "") << "a warning without a timed wait";
    test::expect_hash_of(password, o.out);
    std::vector<call> seen = calls();
    std::vector<call> r = reads(seen);
    ASSERT_EQ(r.size(), 2U) << describe(seen);
    EXPECT_EQ(r[0].flags, grnd_nonblock) << describe(seen);
    EXPECT_EQ(r[1].flags, 0U) << describe(seen);
    EXPECT_EQ(r[1].action, "hold") << "the blocking read did not wait for the pool: " << describe(seen);
    EXPECT_GE(release_time(seen).value_or(0), start_of(seen) + 1.95) << describe(seen);
    EXPECT_EQ(count_of(seen, "expire"), 0U) << describe(seen);
    for (const call& c : seen) {
        EXPECT_FALSE(c.kind == "read" || (c.kind == "open" && c.path == "/dev/urandom")) << describe(seen);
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
    Faults, PoolNotReadyWithoutItsDevice,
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
