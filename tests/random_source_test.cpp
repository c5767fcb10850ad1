#include "platform/random_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;

// What the fake calls answer, one scripted step a call: a byte count to
// deliver (negative: fail with that errno), or a pause until a signal.
struct step {
    int bytes = 0;
    int error = 0;
    bool wait_for_signal = false;
};

step gives(int n) { return {.bytes = n, .error = 0, .wait_for_signal = false}; }
step fails(int e) { return {.bytes = -1, .error = e, .wait_for_signal = false}; }
step waits() { return {.bytes = -1, .error = EINTR, .wait_for_signal = true}; }

struct fake_os {
    std::deque<step> getrandom, read, poll;
    std::deque<int> open_errors;   // 0: succeed
    mode_t device_mode = S_IFCHR | 0666;
    std::vector<std::string> opened;
    int open_descriptors = 0;
    int getrandom_calls = 0;
    unsigned char next = 1;  // the bytes delivered count up from here
};

fake_os* fake = nullptr;

ssize_t answer(std::deque<step>& script, void* buf, std::size_t len) {
    if (script.empty()) {
        ADD_FAILURE() << "unexpected call";
        errno = EIO;
        return -1;
    }
    step s = script.front();
    script.pop_front();
    if (s.wait_for_signal) {
        pause();
    }
    if (s.bytes < 0) {
        errno = s.error;
        return -1;
    }
    std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(s.bytes));
    auto* p = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = fake->next++;
    }
    return static_cast<ssize_t>(n);
}

ssize_t fake_getrandom(void* buf, std::size_t len, unsigned flags) {
    EXPECT_EQ(flags, 0U) << "the read must wait for the pool";
    ++fake->getrandom_calls;
    return answer(fake->getrandom, buf, len);
}

int fake_open(const char* path, int flags) {
    EXPECT_NE(flags & O_CLOEXEC, 0) << path;
    fake->opened.emplace_back(path);
    int err = 0;
    if (!fake->open_errors.empty()) {
        err = fake->open_errors.front();
        fake->open_errors.pop_front();
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    ++fake->open_descriptors;
    return 100 + static_cast<int>(fake->opened.size());
}

int fake_fstat(int, struct stat* st) {
    *st = {};
    st->st_mode = fake->device_mode;
    return 0;
}

int fake_poll(pollfd* fds, nfds_t, int timeout) {
    EXPECT_EQ(timeout, -1);
    EXPECT_EQ(fds[0].events & POLLIN, POLLIN);
    if (fake->poll.empty()) {
        fds[0].revents = POLLIN;
        return 1;
    }
    step s = fake->poll.front();
    fake->poll.pop_front();
    if (s.wait_for_signal) {
        pause();
    }
    if (s.bytes < 0) {
        errno = s.error;
        return -1;
    }
    fds[0].revents = static_cast<short>(s.bytes);
    return 1;
}

ssize_t fake_read(int, void* buf, std::size_t len) { return answer(fake->read, buf, len); }

int fake_close(int) {
    --fake->open_descriptors;
    return 0;
}

constexpr platform::random::system_calls fake_calls = {
    .getrandom = fake_getrandom,
    .open = fake_open,
    .fstat = fake_fstat,
    .poll = fake_poll,
    .read = fake_read,
    .close = fake_close,
    .warn_after = 60s,
};

class RandomSource : public testing::Test {
protected:
    void SetUp() override { fake = &os_; }
    void TearDown() override { fake = nullptr; }

    // Fills 16 bytes through the fakes and checks every byte came from them.
    void fill_and_check(platform::random::system_calls calls = fake_calls) {
        std::array<std::byte, 16> out{};
        platform::random::fill(out, calls);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(static_cast<int>(out[i]), static_cast<int>(i + 1)) << "byte " << i;
        }
        EXPECT_EQ(os_.open_descriptors, 0) << "a descriptor was left open";
    }

    fake_os os_;
};

TEST_F(RandomSource, ShortAndInterruptedReadsAreContinued) {
    os_.getrandom = {fails(EINTR), gives(5), fails(EINTR), gives(1), gives(100)};
    fill_and_check();
    EXPECT_EQ(os_.getrandom_calls, 5);
    EXPECT_TRUE(os_.opened.empty());
}

TEST_F(RandomSource, MissingSystemCallFallsBackToTheDevice) {
    os_.getrandom = {fails(ENOSYS)};
    os_.poll = {fails(EINTR), gives(POLLIN)};
    os_.read = {gives(3), fails(EINTR), gives(13)};
    fill_and_check();
    EXPECT_EQ(os_.opened, (std::vector<std::string>{"/dev/random", "/dev/urandom"}));
}

// Every way the source can fail ends the process with status 2 and the fatal
// report: its first line names what failed and ends with the system's text,
// then the trace follows.
struct fatal_case {
    std::string name;
    fake_os os;
    std::string first_line_tail;  // after "fatal error: failed to read random data: "
};

void PrintTo(const fatal_case& c, std::ostream* os) { *os << c.name; }

class RandomSourceFatal : public testing::TestWithParam<fatal_case> {};

TEST_P(RandomSourceFatal, ExitsTwoWithReport) {
    const fatal_case& c = GetParam();
    std::string pattern = "^fatal error: failed to read random data: " + c.first_line_tail + "\n    #0 0x[0-9a-f]+";
    auto fill_from = [](const fake_os& script) {
        fake_os os = script;
        fake = &os;
        std::array<std::byte, 16> out{};
        platform::random::fill(out, fake_calls);
    };
    EXPECT_EXIT(fill_from(c.os), testing::ExitedWithCode(2), pattern);
}

fake_os script(std::deque<step> getrandom, std::deque<int> open_errors = {}, std::deque<step> poll = {},
               std::deque<step> read = {}, mode_t mode = S_IFCHR | 0666) {
    fake_os os;
    os.getrandom = std::move(getrandom);
    os.open_errors = std::move(open_errors);
    os.poll = std::move(poll);
    os.read = std::move(read);
    os.device_mode = mode;
    return os;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RandomSourceFatal,
    testing::Values(
        fatal_case{"getrandomEIO", script({fails(EIO)}), "getrandom: Input/output error"},
        fatal_case{"getrandomAfterShortRead", script({gives(8), fails(EFAULT)}), "getrandom: Bad address"},
        fatal_case{"getrandomNoProgress", script({gives(0)}), "getrandom: Input/output error"},
        fatal_case{"noRandomDevice", script({fails(ENOSYS)}, {ENOENT}), "/dev/random: No such file or directory"},
        fatal_case{"noUrandomDevice", script({fails(ENOSYS)}, {0, EACCES}), "/dev/urandom: Permission denied"},
        fatal_case{"pollFails", script({fails(ENOSYS)}, {}, {fails(ENOMEM)}), "/dev/random: Cannot allocate memory"},
        fatal_case{"pollHangsUp", script({fails(ENOSYS)}, {}, {gives(POLLHUP)}), "/dev/random: Input/output error"},
        fatal_case{"readFails", script({fails(ENOSYS)}, {}, {}, {gives(4), fails(EIO)}),
                   "/dev/urandom: Input/output error"},
        fatal_case{"readEndOfFile", script({fails(ENOSYS)}, {}, {}, {gives(0)}), "/dev/urandom: Input/output error"},
        fatal_case{"notACharacterDevice", script({fails(ENOSYS)}, {}, {}, {}, S_IFREG | 0644),
                   "/dev/random: No such device"}),
    [](const testing::TestParamInfo<fatal_case>& info) { return info.param.name; });

// The slow-read warning, with the wait shortened. The fixture starts each
// test with SIGALRM ignored and blocked, as a parent may leave it, and checks
// that the reader gives that state back.
class SlowRead : public RandomSource {
protected:
    void SetUp() override {
        RandomSource::SetUp();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &ignore, &saved_action_), 0);
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &alarm_only, &saved_mask_), 0);
    }
    void TearDown() override {
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGALRM, &saved_action_, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << "SIGALRM's disposition was not given back";
        sigset_t mask;
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &saved_mask_, &mask), 0);
        EXPECT_EQ(sigismember(&mask, SIGALRM), 1) << "SIGALRM was left unblocked";
        RandomSource::TearDown();
    }

    std::string fill_capturing_stderr(std::chrono::milliseconds warn_after) {
        auto calls = fake_calls;
        calls.warn_after = warn_after;
        testing::internal::CaptureStderr();
        fill_and_check(calls);
        return testing::internal::GetCapturedStderr();
    }

    struct sigaction saved_action_ {};
    sigset_t saved_mask_{};
};

TEST_F(SlowRead, WarnsOnceAndGoesOnReading) {
    // The first call waits until the timer interrupts it; so would a second,
    // but only one timer ever fires, so the next call is not made to wait.
    os_.getrandom = {waits(), gives(16)};
    EXPECT_EQ(fill_capturing_stderr(50ms), "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n");
}

TEST_F(SlowRead, WarningNamesTheDeviceOnTheFallback) {
    os_.getrandom = {fails(ENOSYS)};
    os_.poll = {waits(), gives(POLLIN)};
    os_.read = {gives(16)};
    EXPECT_EQ(fill_capturing_stderr(50ms), "/dev/random: blocked for 60 seconds waiting to read random data from the kernel\n");
}

TEST_F(SlowRead, NoWarningWhenTheReadIsQuick) {
    os_.getrandom = {gives(16)};
    EXPECT_EQ(fill_capturing_stderr(50ms), "");
    // The timer is gone: nothing arrives after the read either.
    usleep(100'000);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGALRM), 0);
}

TEST_F(SlowRead, AlarmPendingFromBeforeIsNotTheTimer) {
    // A SIGALRM that some parent left pending must not pass for 60 seconds
    // of waiting.
    ASSERT_EQ(raise(SIGALRM), 0);
    os_.getrandom = {gives(16)};
    EXPECT_EQ(fill_capturing_stderr(60s), "");
}

TEST_F(SlowRead, AnotherTimersSignalIsNotTheTimer) {
    // A POSIX timer's SIGALRM, left pending by the program before exec (or
    // by the caller), is not ours either.
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    timer_t other{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &other), 0);
    itimerspec soon{};
    soon.it_value.tv_nsec = 1'000'000;
    ASSERT_EQ(timer_settime(other, 0, &soon, nullptr), 0);
    usleep(20'000);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    ASSERT_EQ(sigismember(&pending, SIGALRM), 1) << "the other timer's signal is not pending";
    os_.getrandom = {gives(16)};
    EXPECT_EQ(fill_capturing_stderr(60s), "");
    EXPECT_EQ(timer_delete(other), 0);
}

}  // namespace
