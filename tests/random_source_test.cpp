#include "platform/random_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the fake calls answer, one scripted step a call: a byte count to
// deliver (for poll, the revents, 0 meaning its timeout ran out), or an errno
// to fail with, after an optional pause.
struct step {
    int bytes = 0;
    int error = 0;
    int sleep_ms = 0;  // before answering
};

step gives(int n) { return {.bytes = n, .error = 0, .sleep_ms = 0}; }
step fails(int e) { return {.bytes = -1, .error = e, .sleep_ms = 0}; }
step gives_after(int n, int ms) { return {.bytes = n, .error = 0, .sleep_ms = ms}; }

// One poll as the fake saw it.
struct polled {
    int fd;
    int timeout;
};

struct fake_os {
    std::deque<step> getrandom, read, poll;
    std::deque<int> thread_errors;  // what each pthread_create answers; 0: start it
    std::deque<int> open_errors;   // 0: succeed
    mode_t device_mode = S_IFCHR | 0666;
    std::deque<int> entropy_errors;  // RNDGETENTCNT, one a device; 0: succeed
    std::vector<std::string> opened;  // every open asked for, in order
    std::vector<int> descriptors;     // what each open gave, -1 for a failure
    std::vector<unsigned> getrandom_flags;
    std::vector<polled> polls;
    std::vector<std::string> events;  // "getrandom 0x1", "thread", in order
    bool read_off_the_main_thread = false;
    bool watcher_attributes_wrong = false;
    int open_descriptors = 0;
    unsigned char next = 1;  // the bytes delivered count up from here
};

fake_os* fake = nullptr;

void pause_for(int ms) {
    // In pieces, so that the time passes whatever interrupts a sleep.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        usleep(1000);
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
    pause_for(s.sleep_ms);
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

pthread_t main_thread;

ssize_t fake_getrandom(void* buf, std::size_t len, unsigned flags) {
    EXPECT_TRUE(flags == 0 || flags == GRND_NONBLOCK) << flags;
    fake->getrandom_flags.push_back(flags);
    fake->events.push_back(flags == 0 ? "getrandom" : "getrandom nonblock");
    if (pthread_equal(pthread_self(), main_thread) == 0) {
        fake->read_off_the_main_thread = true;
    }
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
        fake->descriptors.push_back(-1);
        return failing(err);
    }
    ++fake->open_descriptors;
    int fd = 100 + static_cast<int>(fake->opened.size());
    fake->descriptors.push_back(fd);
    return fd;
}

int fake_fstat(int, struct stat* st) {
    *st = {};
    st->st_mode = fake->device_mode;
    return 0;
}

int fake_poll(pollfd* fds, nfds_t nfds, int timeout) {
    EXPECT_EQ(nfds, 1U);
    EXPECT_EQ(fds[0].events & POLLIN, POLLIN);
    fake->polls.push_back({fds[0].fd, timeout});
    fake->events.push_back("poll");
    if (fake->poll.empty()) {
        fds[0].revents = POLLIN;
        return 1;
    }
    step s = fake->poll.front();
    fake->poll.pop_front();
    pause_for(s.sleep_ms);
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

int fake_close(int) {
    --fake->open_descriptors;
    return 0;
}

// The watcher's threads, started for real unless the script refuses one. The
// watcher must start detached, with a small stack and every signal blocked.
int fake_create_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    fake->events.push_back("thread");
    int detached = 0;
    std::size_t stack = 0;
    sigset_t mask;
    sigemptyset(&mask);
    if (pthread_attr_getdetachstate(attr, &detached) != 0 || detached != PTHREAD_CREATE_DETACHED ||
        pthread_attr_getstacksize(attr, &stack) != 0 || stack > 256 * 1024 ||
        pthread_attr_getsigmask_np(attr, &mask) != 0 || sigismember(&mask, SIGALRM) != 1 ||
        sigismember(&mask, SIGINT) != 1) {
        fake->watcher_attributes_wrong = true;
    }
    if (int err = next_error(fake->thread_errors); err != 0) {
        return err;
    }
    return pthread_create(thread, attr, run, arg);
}

constexpr platform::random::system_calls fake_calls = {
    .getrandom = fake_getrandom,
    .open = fake_open,
    .fstat = fake_fstat,
    .entropy_count = fake_entropy_count,
    .poll = fake_poll,
    .read = fake_read,
    .close = fake_close,
    .create_thread = fake_create_thread,
    .warn_after = 60s,
};

constexpr const char* warn_getrandom = "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr const char* warn_random = "/dev/random: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr const char* warn_urandom = "/dev/urandom: blocked for 60 seconds waiting to read random data from the kernel\n";

class RandomSource : public testing::Test {
protected:
    void SetUp() override {
        fake = &os_;
        main_thread = pthread_self();
    }
    void TearDown() override { fake = nullptr; }

    // Fills 16 bytes through the fakes, checks every byte came from them, in
    // the main thread, and no descriptor was left open, and gives what went
    // to standard error until `heard_until` after the start: a warning that
    // should not come must have had its time to come.
    std::string fill_and_check(std::chrono::milliseconds warn_after = 60s, std::chrono::milliseconds heard_until = 0ms) {
        auto calls = fake_calls;
        calls.warn_after = warn_after;
        std::array<std::byte, 16> out{};
        auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        platform::random::fill(out, calls);
        std::this_thread::sleep_until(start + heard_until);
        std::string warned = testing::internal::GetCapturedStderr();
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(static_cast<int>(out[i]), static_cast<int>(i + 1)) << "byte " << i;
        }
        EXPECT_EQ(os_.open_descriptors, 0) << "a descriptor was left open";
        EXPECT_FALSE(os_.read_off_the_main_thread) << "the read belongs to the thread that asked for it";
        EXPECT_FALSE(os_.watcher_attributes_wrong) << "the watcher starts detached, small, with signals blocked";
        return warned;
    }

    // The descriptor that the successful open of `path` gave.
    int descriptor_of(const std::string& path) const {
        for (std::size_t i = 0; i < os_.opened.size(); ++i) {
            if (os_.opened[i] == path && os_.descriptors[i] >= 0) {
                return os_.descriptors[i];
            }
        }
        ADD_FAILURE() << path << " was not opened";
        return -1;
    }

    std::vector<int> polled_descriptors() const {
        std::vector<int> fds;
        for (const polled& p : os_.polls) {
            EXPECT_EQ(p.timeout, -1) << "the warning has its own thread: a poll waits without a limit";
            fds.push_back(p.fd);
        }
        return fds;
    }

    fake_os os_;
};

constexpr unsigned nonblock = GRND_NONBLOCK;
using events = std::vector<std::string>;

TEST_F(RandomSource, AReadyPoolIsReadInOneCallThatDoesNotWait) {
    os_.getrandom = {gives(16)};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.events, events{"getrandom nonblock"}) << "no thread, no open, no poll";
}

TEST_F(RandomSource, ShortAndInterruptedReadsAreContinued) {
    os_.getrandom = {fails(EINTR), gives(5), fails(EINTR), gives(1), gives(100)};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.getrandom_flags, std::vector<unsigned>(5, nonblock));
    EXPECT_TRUE(os_.opened.empty());
}

TEST_F(RandomSource, APoolNotReadyIsWaitedForInGetrandomWithAWatcher) {
    // Part of the bytes came before the pool turned out not to be ready; the
    // read that waits is interrupted and comes short. Nothing is opened.
    os_.getrandom = {gives(3), fails(EAGAIN), fails(EINTR), gives(4), gives(9)};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.events, (events{"getrandom nonblock", "getrandom nonblock", "thread", "getrandom", "getrandom",
                                  "getrandom"}));
    EXPECT_TRUE(os_.opened.empty());
}

TEST_F(RandomSource, TheWarningComesOnceWhileTheReadWaitsThenTheReadGoesOn) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, 400)};
    EXPECT_EQ(fill_and_check(50ms, 600ms), warn_getrandom);
}

TEST_F(RandomSource, AReadDoneInTimeGivesNoWarning) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, 30)};
    EXPECT_EQ(fill_and_check(300ms, 500ms), "");
}

TEST_F(RandomSource, AWaitWithoutAThreadGoesOnWithoutAWarning) {
    // The hash matters more than the line.
    for (int refusal : {EAGAIN, ENOMEM, EPERM}) {
        fake_os os;
        os.getrandom = {fails(EAGAIN), gives_after(16, 200)};
        os.thread_errors = {refusal};
        os_ = os;
        EXPECT_EQ(fill_and_check(50ms, 300ms), "") << std::strerror(refusal);
        EXPECT_EQ(os_.getrandom_flags, (std::vector<unsigned>{nonblock, 0}));
    }
}

TEST_F(RandomSource, AnEarlierWaitsWatcherStaysSilentInALaterWait) {
    // The first watcher sleeps out its time during the second wait, which has
    // a longer one: only the second's own watcher may speak, and not yet.
    os_.getrandom = {fails(EAGAIN), gives(16)};
    EXPECT_EQ(fill_and_check(100ms), "");
    os_ = fake_os{};
    os_.getrandom = {fails(EAGAIN), gives_after(16, 300)};
    EXPECT_EQ(fill_and_check(1000ms, 1100ms), "");
}

TEST_F(RandomSource, MissingSystemCallFallsBackToTheDevice) {
    os_.getrandom = {fails(ENOSYS)};
    os_.poll = {fails(EINTR), gives(POLLIN)};
    os_.read = {gives(3), fails(EINTR), gives(13)};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.opened, (std::vector<std::string>{"/dev/random", "/dev/urandom"}));
    EXPECT_EQ(polled_descriptors(), (std::vector<int>(2, descriptor_of("/dev/random"))));
    EXPECT_EQ(os_.events, (events{"getrandom nonblock", "thread", "poll", "poll"})) << "both devices checked first";
}

TEST_F(RandomSource, OnTheFallbackAnInterruptedOpenIsRetried) {
    os_.getrandom = {fails(ENOSYS)};
    os_.open_errors = {EINTR, 0, EINTR};
    os_.read = {gives(16)};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.opened, (std::vector<std::string>{"/dev/random", "/dev/random", "/dev/urandom", "/dev/urandom"}));
}

TEST_F(RandomSource, OnTheFallbackTheWarningNamesDevRandom) {
    os_.getrandom = {fails(ENOSYS)};
    os_.poll = {gives_after(POLLIN, 400)};
    os_.read = {gives(16)};
    EXPECT_EQ(fill_and_check(50ms, 600ms), warn_random);
    EXPECT_EQ(polled_descriptors(), std::vector<int>{descriptor_of("/dev/random")});
}

TEST_F(RandomSource, UrandomIsWaitedOnThroughItsOwnDescriptorAndNamed) {
    // The devices are opened without waiting, so a read of /dev/urandom may
    // answer EAGAIN: then it is /dev/urandom that is waited on.
    os_.getrandom = {fails(ENOSYS)};
    os_.poll = {gives(POLLIN), gives_after(POLLIN, 400)};
    os_.read = {gives(6), fails(EAGAIN), gives(10)};
    EXPECT_EQ(fill_and_check(50ms, 600ms), warn_urandom);
    EXPECT_EQ(polled_descriptors(), (std::vector<int>{descriptor_of("/dev/random"), descriptor_of("/dev/urandom")}));
}

TEST_F(RandomSource, TheCallersSignalsAndTimersAreLeftAlone) {
    // The caller's SIGALRM, blocked with a handler, and its interval timer:
    // a wait that warns must leave each as it was, and let the timer run.
    struct sigaction mine {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    struct sigaction saved_action {};
    ASSERT_EQ(sigaction(SIGALRM, &mine, &saved_action), 0);
    sigset_t alarm_only, saved_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &alarm_only, &saved_mask), 0);
    itimerval timer{};
    timer.it_value.tv_sec = 30;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    os_.getrandom = {fails(EAGAIN), gives_after(16, 300)};
    EXPECT_EQ(fill_and_check(50ms, 400ms), warn_getrandom);

    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGALRM, &saved_action, &now), 0);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    sigset_t mask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &saved_mask, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGALRM), 1);
    itimerval left{};
    itimerval zero{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &zero, &left), 0);
    EXPECT_EQ(left.it_value.tv_sec, 29) << "the caller's timer did not run on";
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
        fatal_case{"randomUnreadable", script({fails(ENOSYS)}, {}, {gives(POLLERR)}), "/dev/random: Input/output error"},
        fatal_case{"urandomPollFails", script({fails(ENOSYS)}, {}, {gives(POLLIN), fails(ENOMEM)}, {fails(EAGAIN)}),
                   "/dev/urandom: Cannot allocate memory"},
        // Once the pool is ready, the read that waits fails like the first.
        fatal_case{"getrandomFailsOnceReady", script({fails(EAGAIN), fails(EIO)}), "getrandom: Input/output error"},
        fatal_case{"getrandomNoProgressOnceReady", script({fails(EAGAIN), gives(0)}), "getrandom: Input/output error"}),
    [](const testing::TestParamInfo<fatal_case>& info) { return info.param.name; });

}  // namespace
