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
    int sleep_ms = 0;  // before answering
};

step gives(int n) { return {.bytes = n, .error = 0, .wait_for_signal = false, .sleep_ms = 0}; }
step fails(int e) { return {.bytes = -1, .error = e, .wait_for_signal = false, .sleep_ms = 0}; }
step waits() { return {.bytes = -1, .error = EINTR, .wait_for_signal = true, .sleep_ms = 0}; }
step gives_after(int n, int ms) { return {.bytes = n, .error = 0, .wait_for_signal = false, .sleep_ms = ms}; }

struct fake_os {
    std::deque<step> getrandom, read, poll;
    std::deque<int> open_errors;   // 0: succeed
    mode_t device_mode = S_IFCHR | 0666;
    std::deque<int> entropy_errors;  // RNDGETENTCNT, one a device; 0: succeed
    // The timer calls, failing with these errnos where not 0.
    int timer_create_error = 0;
    int timer_arm_error = 0;     // timer_settime with a time
    int timer_disarm_error = 0;  // timer_settime with zero
    int timer_delete_error = 0;
    int setitimer_error = 0;
    std::vector<timer_t> timers;  // made through the real call, for cleaning up
    std::vector<std::string> opened;
    int open_descriptors = 0;
    int getrandom_calls = 0;
    unsigned char next = 1;  // the bytes delivered count up from here
};

fake_os* fake = nullptr;

// Waits for a signal, but not for ever: a timer that never fires makes the
// test fail on its missing warning instead of hanging.
void wait_for_a_signal() {
    timespec limit{.tv_sec = 2, .tv_nsec = 0};
    if (nanosleep(&limit, nullptr) == 0) {
        ADD_FAILURE() << "no signal came within 2 s";
    }
}

ssize_t answer(std::deque<step>& script, void* buf, std::size_t len) {
    if (script.empty()) {
        ADD_FAILURE() << "unexpected call";
        errno = EIO;
        return -1;
    }
    step s = script.front();
    script.pop_front();
    if (s.wait_for_signal) {
        wait_for_a_signal();
    }
    if (s.sleep_ms > 0) {
        // In pieces: a signal cuts a sleep short, and the time must pass.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.sleep_ms);
        while (std::chrono::steady_clock::now() < until) {
            usleep(1000);
        }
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

// The errno a scripted call fails with, in turn; 0 (succeed) once the script
// runs out.
int next_error(std::deque<int>& script) {
    if (script.empty()) {
        return 0;
    }
    int err = script.front();
    script.pop_front();
    return err;
}

int failing(int error) {
    errno = error;
    return -1;
}

int fake_open(const char* path, int flags) {
    EXPECT_NE(flags & O_CLOEXEC, 0) << path;
    // A FIFO at the path must not make the open wait.
    EXPECT_NE(flags & O_NONBLOCK, 0) << path;
    fake->opened.emplace_back(path);
    if (int err = next_error(fake->open_errors); err != 0) {
        return failing(err);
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
        wait_for_a_signal();
    }
    if (s.bytes < 0) {
        errno = s.error;
        return -1;
    }
    fds[0].revents = static_cast<short>(s.bytes);
    return 1;
}

ssize_t fake_read(int, void* buf, std::size_t len) { return answer(fake->read, buf, len); }

int fake_entropy_count(int, int* count) {
    if (int err = next_error(fake->entropy_errors); err != 0) {
        return failing(err);
    }
    *count = 256;
    return 0;
}

int fake_timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
    if (fake->timer_create_error != 0) {
        return failing(fake->timer_create_error);
    }
    int r = timer_create(clock, event, timer);
    if (r == 0) {
        fake->timers.push_back(*timer);
    }
    return r;
}

int fake_timer_settime(timer_t timer, int flags, const itimerspec* value, itimerspec* old) {
    bool disarm = value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0;
    int error = disarm ? fake->timer_disarm_error : fake->timer_arm_error;
    return error != 0 ? failing(error) : timer_settime(timer, flags, value, old);
}

int fake_timer_delete(timer_t timer) {
    if (fake->timer_delete_error != 0) {
        return failing(fake->timer_delete_error);
    }
    std::erase(fake->timers, timer);
    return timer_delete(timer);
}

int fake_setitimer(int which, const itimerval* value, itimerval* old) {
    return fake->setitimer_error != 0 ? failing(fake->setitimer_error) : setitimer(which, value, old);
}

int fake_close(int) {
    --fake->open_descriptors;
    return 0;
}

constexpr platform::random::system_calls fake_calls = {
    .getrandom = fake_getrandom,
    .open = fake_open,
    .fstat = fake_fstat,
    .entropy_count = fake_entropy_count,
    .poll = fake_poll,
    .read = fake_read,
    .close = fake_close,
    .timer = {.timer_create = fake_timer_create,
              .timer_settime = fake_timer_settime,
              .timer_delete = fake_timer_delete,
              .setitimer = fake_setitimer},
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
    std::string pattern = "^fatal error: failed to read random data: " + c.first_line_tail +
                          "\n    build-id [0-9a-f]+\n    #0 0x[0-9a-f]+";
    auto fill_from = [](const fake_os& script) {
        fake_os os = script;
        fake = &os;
        std::array<std::byte, 16> out{};
        platform::random::fill(out, fake_calls);
    };
    EXPECT_EXIT(fill_from(c.os), testing::ExitedWithCode(2), pattern);
}

fake_os script(std::deque<step> getrandom, std::deque<int> open_errors = {}, std::deque<step> poll = {},
               std::deque<step> read = {}, mode_t mode = S_IFCHR | 0666, std::deque<int> entropy_errors = {}) {
    fake_os os;
    os.entropy_errors = std::move(entropy_errors);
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
                   "/dev/random: No such device"},
        // Another character device at the path, /dev/zero for one, does not
        // answer the random driver's ioctl.
        fatal_case{"randomIsAnotherDevice", script({fails(ENOSYS)}, {}, {}, {}, S_IFCHR | 0666, {ENOTTY}),
                   "/dev/random: Inappropriate ioctl for device"},
        fatal_case{"urandomIsAnotherDevice", script({fails(ENOSYS)}, {}, {}, {}, S_IFCHR | 0666, {0, ENOTTY}),
                   "/dev/urandom: Inappropriate ioctl for device"},
        // Both devices are checked before anything waits: a counterfeit
        // /dev/urandom is found even while the pool would never be ready.
        fatal_case{"urandomCheckedBeforeTheWait",
                   script({fails(ENOSYS)}, {}, {fails(ENOMEM)}, {}, S_IFCHR | 0666, {0, ENOTTY}),
                   "/dev/urandom: Inappropriate ioctl for device"},
        fatal_case{"urandomPollFails", script({fails(ENOSYS)}, {}, {gives(POLLIN), fails(ENOMEM)}, {fails(EAGAIN)}),
                   "/dev/urandom: Cannot allocate memory"}),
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
        for (timer_t t : os_.timers) {
            timer_delete(t);
        }
        itimerval zero{};
        setitimer(ITIMER_REAL, &zero, nullptr);
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGALRM, &saved_action_, &now), 0);
        if (handler_given_back_) {
            EXPECT_EQ(now.sa_handler, SIG_IGN) << "SIGALRM's disposition was not given back";
        }
        sigset_t mask;
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &saved_mask_, &mask), 0);
        EXPECT_EQ(sigismember(&mask, SIGALRM), 1) << "SIGALRM was left unblocked";
        RandomSource::TearDown();
    }

    static platform::random::system_calls fake_calls_with_wait(std::chrono::milliseconds warn_after) {
        auto calls = fake_calls;
        calls.warn_after = warn_after;
        return calls;
    }

    std::string fill_capturing_stderr(std::chrono::milliseconds warn_after) {
        testing::internal::CaptureStderr();
        fill_and_check(fake_calls_with_wait(warn_after));
        return testing::internal::GetCapturedStderr();
    }

    // Whether a SIGALRM is pending, taking it if so (SIGALRM is blocked here).
    static bool take_pending_alarm() {
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        timespec now{};
        return sigtimedwait(&alarm_only, nullptr, &now) == SIGALRM;
    }

    struct sigaction saved_action_ {};
    sigset_t saved_mask_{};
    bool handler_given_back_ = true;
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

TEST_F(SlowRead, WarningNamesUrandomWhenItIsWaitedOn) {
    // The devices are opened without waiting, so a read of /dev/urandom may
    // answer EAGAIN: then it is /dev/urandom that is waited on.
    os_.getrandom = {fails(ENOSYS)};
    os_.poll = {gives(POLLIN), waits(), gives(POLLIN)};
    os_.read = {gives(6), fails(EAGAIN), gives(10)};
    EXPECT_EQ(fill_capturing_stderr(50ms), "/dev/urandom: blocked for 60 seconds waiting to read random data from the kernel\n");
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
    // of waiting, and is still the caller's, pending, afterwards.
    ASSERT_EQ(raise(SIGALRM), 0);
    os_.getrandom = {gives(16)};
    EXPECT_EQ(fill_capturing_stderr(60s), "");
    EXPECT_TRUE(take_pending_alarm()) << "the caller's pending SIGALRM was swallowed";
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
    EXPECT_TRUE(take_pending_alarm()) << "the other timer's SIGALRM was swallowed";
    EXPECT_EQ(timer_delete(other), 0);
}

// The timer only adds the warning: without a POSIX timer (the queued-signal
// quota spent, a filter refusing it) ITIMER_REAL stands in, and without any
// timer the read goes on unwarned.
struct timer_case {
    std::string name;
    int timer_create_error;
    int timer_arm_error;
    int setitimer_error;
    bool warns;
};

void PrintTo(const timer_case& c, std::ostream* os) { *os << c.name; }

class TimerFallback : public SlowRead, public testing::WithParamInterface<timer_case> {};

TEST_P(TimerFallback, NeverChangesTheRead) {
    const timer_case& c = GetParam();
    os_.timer_create_error = c.timer_create_error;
    os_.timer_arm_error = c.timer_arm_error;
    os_.setitimer_error = c.setitimer_error;
    // The read outlasts the shortened wait: a timer that works interrupts it.
    os_.getrandom = c.warns ? std::deque<step>{waits(), gives(16)} : std::deque<step>{gives_after(16, 150)};
    std::string warned = fill_capturing_stderr(50ms);
    EXPECT_EQ(warned, c.warns ? "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n" : "");
    EXPECT_TRUE(os_.timers.empty()) << "a POSIX timer was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimerFallback,
    testing::Values(timer_case{"posixTimer", 0, 0, 0, true},
                    timer_case{"noQueuedSignalLeft", EAGAIN, 0, 0, true},
                    timer_case{"timerCreateRefused", EPERM, 0, 0, true},
                    timer_case{"timerSettimeRefused", 0, EPERM, 0, true},
                    timer_case{"noTimerAtAll", EAGAIN, 0, EPERM, false},
                    timer_case{"noTimerAfterSettimeRefused", 0, EPERM, EPERM, false}),
    [](const testing::TestParamInfo<timer_case>& info) { return info.param.name; });

TEST_F(SlowRead, TheIntervalTimerIsGivenBackAsInherited) {
    itimerval inherited{};
    inherited.it_value.tv_sec = 10;
    inherited.it_interval.tv_sec = 3;
    ASSERT_EQ(setitimer(ITIMER_REAL, &inherited, nullptr), 0);
    os_.timer_create_error = EAGAIN;
    // The read goes on for more than a second after the warning.
    os_.getrandom = {waits(), gives_after(16, 1100)};
    EXPECT_EQ(fill_capturing_stderr(50ms), "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n");
    itimerval now{};
    ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
    // Its remaining time went on running meanwhile; its interval is kept.
    EXPECT_EQ(now.it_value.tv_sec, 8) << now.it_value.tv_usec;
    EXPECT_EQ(now.it_interval.tv_sec, 3);
    EXPECT_EQ(now.it_interval.tv_usec, 0);
}

TEST_F(SlowRead, ATimerThatCannotBeCancelledNeverWarnsAfterTheRead) {
    // The timer fires 50 ms in, after the read has completed; neither the
    // delete nor the disarm can stop it.
    os_.timer_delete_error = EINVAL;
    os_.timer_disarm_error = EINVAL;
    os_.getrandom = {gives(16)};
    testing::internal::CaptureStderr();
    fill_and_check(fake_calls_with_wait(50ms));
    // Let the late signal reach the handler, which must stay silent.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr), 0);
    usleep(150'000);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &alarm_only, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(os_.timers.size(), 1U) << "the POSIX timer was not the one used";
    // The handler, silent now, stays: the inherited action (here SIG_IGN,
    // elsewhere SIGALRM's default, which would end the run) must not meet it.
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_IGN);
    handler_given_back_ = false;
}

TEST_F(SlowRead, ATimerCancelledByDisarmingWhenDeleteFails) {
    os_.timer_delete_error = EINVAL;
    os_.getrandom = {gives(16)};
    EXPECT_EQ(fill_capturing_stderr(50ms), "");
    usleep(150'000);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGALRM), 0) << "the timer fired after the read";
}

}  // namespace
