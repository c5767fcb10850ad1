#include "platform/random_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/scripted_write.hpp"

namespace {

using namespace std::chrono_literals;

// The watcher's clock is the fake's own: it moves only when a test moves it,
// and a step that moves it waits until every watcher has answered the new
// time (slept on, or woken and done). So no test depends on how soon a
// thread runs.

// What the fake calls answer, one scripted step a call: a byte count to
// deliver (for poll, the revents), or an errno to fail with, after the clock
// has moved on by `advance`.
struct step {
    int bytes = 0;
    int error = 0;
    std::chrono::milliseconds advance{0};
};

step gives(int n) { return {.bytes = n, .error = 0, .advance = 0ms}; }
step fails(int e) { return {.bytes = -1, .error = e, .advance = 0ms}; }
step gives_after(int n, std::chrono::milliseconds advance) { return {.bytes = n, .error = 0, .advance = advance}; }

// One poll as the fake saw it.
struct polled {
    int fd;
    int timeout;
};

// How the watcher was asked to start.
struct watcher_start {
    bool detached = false;
    std::size_t stack = 0;
    sigset_t mask{};
};

// One watcher as the fake clock sees it.
struct watcher_state {
    std::optional<timespec> sleeping_until;  // while in its sleep
    bool done = false;
};

constexpr timespec start_time{.tv_sec = 1000, .tv_nsec = 0};

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec plus(timespec t, std::chrono::milliseconds ms) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count() + t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return t;
}

struct fake_os {
    std::deque<step> getrandom, read, poll;
    std::deque<int> thread_errors;  // what each pthread_create answers; 0: start it
    std::deque<int> open_errors;   // 0: succeed
    mode_t device_mode = S_IFCHR | 0666;
    std::deque<int> entropy_errors;  // RNDGETENTCNT, one a device; 0: succeed
    std::deque<int> now_errors;      // the clock's answers; 0: the time
    std::deque<int> sleep_errors;    // a sleep's answers; 0: sleep till its time
    std::optional<int> every_sleep_error;  // when set, what every sleep answers
    std::deque<int> writes;  // the warning's writes: bytes to take, or -errno
    std::optional<int> every_write_error;
    std::vector<std::string> opened;  // every open asked for, in order
    std::vector<int> descriptors;     // what each open gave, -1 for a failure
    std::vector<unsigned> getrandom_flags;
    std::vector<polled> polls;
    std::vector<std::string> events;  // "getrandom nonblock", "thread", ..., in order
    std::vector<watcher_start> starts;
    std::vector<timespec> deadlines;  // every sleep's
    int sleeps = 0;
    int stream_writes = 0;
    int stream_polls = 0;
    std::string warned;  // what the warning's writes took
    bool read_off_the_main_thread = false;
    int open_descriptors = 0;
    unsigned char next = 1;  // the bytes delivered count up from here

    // The clock and the watchers, shared with the watchers' threads.
    std::mutex lock;
    std::condition_variable changed;
    timespec now = start_time;
    std::deque<watcher_state> watchers;
};

fake_os* fake = nullptr;

// Every watcher has answered the time: it is done, or asleep until later.
bool settled(const fake_os& os) {
    for (const watcher_state& w : os.watchers) {
        if (!w.done && !(w.sleeping_until && before(os.now, *w.sleeping_until))) {
            return false;
        }
    }
    return true;
}

// Moves the clock on and waits until the watchers have answered it; bounded,
// so that a watcher that hangs fails the test instead of hanging it.
void advance(std::chrono::milliseconds by) {
    std::unique_lock<std::mutex> hold(fake->lock);
    fake->now = plus(fake->now, by);
    fake->changed.notify_all();
    if (!fake->changed.wait_for(hold, 60s, [] { return settled(*fake); })) {
        ADD_FAILURE() << "a watcher did not answer the clock within 60 s";
    }
}

// The script's next step, once the clock has moved on by its advance.
step take_step(std::deque<step>& script) {
    step s = script.front();
    script.pop_front();
    if (s.advance > 0ms) {
        advance(s.advance);
    }
    return s;
}

ssize_t answer(std::deque<step>& script, void* buf, std::size_t len) {
    if (script.empty()) {
        ADD_FAILURE() << "unexpected call";
        errno = EIO;
        return -1;
    }
    const step s = take_step(script);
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
    const step s = take_step(fake->poll);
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

int fake_now(timespec* t) {
    std::lock_guard<std::mutex> hold(fake->lock);
    if (int err = next_error(fake->now_errors); err != 0) {
        return failing(err);
    }
    *t = fake->now;
    return 0;
}

thread_local std::size_t watcher_index = 0;

int fake_sleep_until(const timespec* deadline) {
    std::unique_lock<std::mutex> hold(fake->lock);
    ++fake->sleeps;
    fake->deadlines.push_back(*deadline);
    int err = fake->every_sleep_error.value_or(next_error(fake->sleep_errors));
    if (err != 0) {
        return err;
    }
    watcher_state& me = fake->watchers[watcher_index];
    me.sleeping_until = *deadline;
    fake->changed.notify_all();
    fake->changed.wait(hold, [deadline] { return !before(fake->now, *deadline); });
    me.sleeping_until.reset();
    return 0;
}

ssize_t fake_stream_write(int fd, const void* buf, std::size_t len) {
    EXPECT_EQ(fd, STDERR_FILENO);
    ++fake->stream_writes;
    if (fake->every_write_error) {
        errno = *fake->every_write_error;
        return -1;
    }
    return test::scripted_write(fake->writes, fake->warned, buf, len);
}

int fake_stream_poll(pollfd* fds, nfds_t, int timeout) {
    EXPECT_EQ(fds[0].events, POLLOUT);
    EXPECT_EQ(timeout, -1);
    ++fake->stream_polls;
    fds[0].revents = POLLOUT;
    return 1;
}

// The watcher runs in a thread of its own, for real, numbered so that the
// fake clock knows it, and marked done when it returns.
struct watcher_run {
    void* (*run)(void*);
    void* arg;
    std::size_t index;
};

void* run_watcher(void* p) {
    const watcher_run w = *static_cast<watcher_run*>(p);
    delete static_cast<watcher_run*>(p);
    watcher_index = w.index;
    w.run(w.arg);
    std::lock_guard<std::mutex> hold(fake->lock);
    fake->watchers[w.index].done = true;
    fake->changed.notify_all();
    return nullptr;
}

int fake_create_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    fake->events.push_back("thread");
    watcher_start s;
    int detached = 0;
    EXPECT_EQ(pthread_attr_getdetachstate(attr, &detached), 0);
    s.detached = detached == PTHREAD_CREATE_DETACHED;
    EXPECT_EQ(pthread_attr_getstacksize(attr, &s.stack), 0);
    sigemptyset(&s.mask);
    EXPECT_EQ(pthread_attr_getsigmask_np(attr, &s.mask), 0);
    fake->starts.push_back(s);
    if (int err = next_error(fake->thread_errors); err != 0) {
        return err;
    }
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> hold(fake->lock);
        index = fake->watchers.size();
        fake->watchers.emplace_back();
    }
    int err = pthread_create(thread, attr, run_watcher, new watcher_run{run, arg, index});
    if (err != 0) {
        std::lock_guard<std::mutex> hold(fake->lock);
        fake->watchers[index].done = true;
    }
    return err;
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
    .now = fake_now,
    .sleep_until = fake_sleep_until,
    .stream = {.write = fake_stream_write,
               .poll = fake_stream_poll,
               .close = [](int) {
                   ADD_FAILURE() << "the watcher closes nothing";
                   return 0;
               }},
    .warn_after = 60s,
};

constexpr const char* warn_getrandom = "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr const char* warn_random = "/dev/random: blocked for 60 seconds waiting to read random data from the kernel\n";

// Past the watcher's minute.
constexpr std::chrono::milliseconds past_the_minute = 60s + 1ms;

class RandomSource : public testing::Test {
protected:
    void SetUp() override {
        fake = &os_;
        main_thread = pthread_self();
    }
    // Every watcher is let run to its end before the fake goes away.
    void TearDown() override {
        advance(std::chrono::hours(24 * 365));
        fake = nullptr;
    }

    // Fills 16 bytes through the fakes and checks every byte came from them,
    // in the main thread, and no descriptor was left open.
    void fill(std::chrono::milliseconds warn_after) {
        auto calls = fake_calls;
        calls.warn_after = warn_after;
        std::array<std::byte, 16> out{};
        next_ = os_.next;
        platform::random::fill(out, calls);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(static_cast<int>(out[i]), static_cast<int>(next_ + i)) << "byte " << i;
        }
        EXPECT_EQ(os_.open_descriptors, 0) << "a descriptor was left open";
        EXPECT_FALSE(os_.read_off_the_main_thread) << "the read belongs to the thread that asked for it";
        for (const watcher_start& s : os_.starts) {
            EXPECT_TRUE(s.detached) << "nothing waits for the watcher: it must be detached";
            EXPECT_LE(s.stack, std::size_t{256} * 1024) << "the watcher only sleeps and writes a line";
        }
    }

    // What the watchers wrote, once the clock has run on past every one's
    // time: a warning that should not come has had its time to come.
    std::string warned_in_the_end() {
        advance(std::chrono::hours(24));
        std::lock_guard<std::mutex> hold(os_.lock);
        return os_.warned;
    }

    std::string fill_and_check(std::chrono::milliseconds warn_after = 60s) {
        fill(warn_after);
        return warned_in_the_end();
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
    unsigned char next_ = 1;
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
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    EXPECT_EQ(fill_and_check(), warn_getrandom);
    EXPECT_EQ(os_.sleeps, 1);
}

TEST_F(RandomSource, AReadDoneInTimeGivesNoWarning) {
    // Done a moment before the minute is up; the watcher wakes after it.
    os_.getrandom = {fails(EAGAIN), gives_after(16, 60s - 1ms)};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.sleeps, 1) << "the watcher slept its minute";
}

// A watcher refused, or one that cannot keep time, gives no line; the read
// waits on all the same: the hash matters more than the line.
struct silent_case {
    std::string name;
    int thread_error;  // what pthread_create answers; 0: it starts
    int sleep_error;   // what the watcher's sleep answers; 0: it sleeps
    int expected_sleeps;
};

void PrintTo(const silent_case& c, std::ostream* os) { *os << c.name; }

class SilentWatcher : public RandomSource, public testing::WithParamInterface<silent_case> {};

TEST_P(SilentWatcher, LetsTheReadWaitWithoutAWarning) {
    const silent_case& c = GetParam();
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    os_.thread_errors = {c.thread_error};
    os_.sleep_errors = {c.sleep_error};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.getrandom_flags, (std::vector<unsigned>{nonblock, 0}));
    EXPECT_EQ(os_.sleeps, c.expected_sleeps);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SilentWatcher,
    testing::Values(silent_case{"NoThreadEAGAIN", EAGAIN, 0, 0}, silent_case{"NoThreadENOMEM", ENOMEM, 0, 0},
                    silent_case{"NoThreadEPERM", EPERM, 0, 0},
                    // It cannot tell whether the minute is up: better no line
                    // than a wrong one.
                    silent_case{"SleepEINVAL", 0, EINVAL, 1}, silent_case{"SleepEFAULT", 0, EFAULT, 1},
                    silent_case{"SleepENOTSUP", 0, ENOTSUP, 1}),
    [](const testing::TestParamInfo<silent_case>& info) { return info.param.name; });

TEST_F(RandomSource, AWaitWithoutAClockGoesOnWithoutAWatcher) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    os_.now_errors = {EINVAL};
    EXPECT_EQ(fill_and_check(), "");
    EXPECT_EQ(os_.events, (events{"getrandom nonblock", "getrandom"})) << "no thread without a deadline";
}

TEST_F(RandomSource, AnInterruptedSleepIsRepeated) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    os_.sleep_errors = {EINTR, EINTR, EINTR};
    EXPECT_EQ(fill_and_check(), warn_getrandom);
    EXPECT_EQ(os_.sleeps, 4);
    ASSERT_EQ(os_.deadlines.size(), 4U);
    for (const timespec& d : os_.deadlines) {
        EXPECT_FALSE(before(d, os_.deadlines[0]) || before(os_.deadlines[0], d)) << "each sleep is to the same time";
    }
}

// A call that answers EINTR every time, as only a fault makes it: the watcher
// gives up after a while instead of spinning while the read waits on.
enum class interrupted { sleep, write };

class InterruptedForever : public RandomSource, public testing::WithParamInterface<interrupted> {};

TEST_P(InterruptedForever, IsGivenUpWithoutAWarning) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    (GetParam() == interrupted::sleep ? os_.every_sleep_error : os_.every_write_error) = EINTR;
    EXPECT_EQ(fill_and_check(), "");
    const int calls = GetParam() == interrupted::sleep ? os_.sleeps : os_.stream_writes;
    EXPECT_GT(calls, 1) << "an interrupted call is repeated";
    EXPECT_LE(calls, 1000) << "the watcher spun on it";
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedForever, testing::Values(interrupted::sleep, interrupted::write),
                         [](const testing::TestParamInfo<interrupted>& info) {
                             return std::string(info.param == interrupted::sleep ? "Sleep" : "Write");
                         });

// Standard error full and not blocking, then taking the line in pieces: the
// watcher waits for it and writes all of it, as the command's other lines.
TEST_F(RandomSource, TheWarningIsWrittenWholeToAStreamThatIsNotReady) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    os_.writes = {-EAGAIN, 9, -EINTR, -EAGAIN, 20, 1000};
    EXPECT_EQ(fill_and_check(), warn_getrandom);
    EXPECT_EQ(os_.stream_polls, 2);
}

TEST_F(RandomSource, AWarningThatCannotBeWrittenChangesNothing) {
    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    os_.writes = {5, -EPIPE};
    EXPECT_EQ(fill_and_check(), std::string(warn_getrandom).substr(0, 5));
    EXPECT_EQ(os_.stream_writes, 2) << "a failed write is not asked again";
}

TEST_F(RandomSource, AnEarlierWaitsWatcherStaysSilentInALaterWait) {
    // The first watcher's time runs out during the second wait, whose own
    // watcher has longer: neither may speak.
    os_.getrandom = {fails(EAGAIN), gives(16)};
    fill(100s);
    os_.getrandom = {fails(EAGAIN), gives_after(16, 150s)};
    fill(200s);
    EXPECT_EQ(warned_in_the_end(), "");
    EXPECT_EQ(os_.sleeps, 2) << "each watcher slept to its own time";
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
    os_.poll = {gives_after(POLLIN, past_the_minute)};
    os_.read = {gives(16)};
    EXPECT_EQ(fill_and_check(), warn_random);
    EXPECT_EQ(polled_descriptors(), std::vector<int>{descriptor_of("/dev/random")});
}

// The watcher sleeps to a time on the monotonic clock: the wait from the
// moment the wait began, its nanoseconds carried into seconds.
struct deadline_case {
    std::string name;
    timespec now;
    std::chrono::milliseconds warn_after;
    timespec deadline;
};

void PrintTo(const deadline_case& c, std::ostream* os) { *os << c.name; }

class WatcherDeadline : public RandomSource, public testing::WithParamInterface<deadline_case> {};

TEST_P(WatcherDeadline, IsTheWaitFromTheStart) {
    const deadline_case& c = GetParam();
    os_.now = c.now;
    os_.getrandom = {fails(EAGAIN), gives(16)};
    EXPECT_EQ(fill_and_check(c.warn_after), "");
    ASSERT_EQ(os_.deadlines.size(), 1U);
    EXPECT_EQ(os_.deadlines[0].tv_sec, c.deadline.tv_sec);
    EXPECT_EQ(os_.deadlines[0].tv_nsec, c.deadline.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, WatcherDeadline,
    testing::Values(
        // The command's own: exactly the minute its line speaks of.
        deadline_case{"TheCommandsMinute", {.tv_sec = 77, .tv_nsec = 123'456'789}, platform::random::os.warn_after,
                      {.tv_sec = 137, .tv_nsec = 123'456'789}},
        deadline_case{"NanosecondsCarry", {.tv_sec = 5, .tv_nsec = 600'000'000}, 1500ms,
                      {.tv_sec = 7, .tv_nsec = 100'000'000}},
        deadline_case{"NanosecondsJustCarry", {.tv_sec = 5, .tv_nsec = 999'000'000}, 1ms,
                      {.tv_sec = 6, .tv_nsec = 0}},
        deadline_case{"NanosecondsDoNotCarry", {.tv_sec = 5, .tv_nsec = 998'999'999}, 1ms,
                      {.tv_sec = 5, .tv_nsec = 999'999'999}}),
    [](const testing::TestParamInfo<deadline_case>& info) { return info.param.name; });

// The watcher blocks every signal but SIGTTOU, which it leaves as the
// caller's mask has it: the caller's signals go to the main thread, blocked
// ones stay blocked, and a background job's line stops the job.
struct mask_case {
    std::string name;
    std::vector<int> callers_blocked;
};

void PrintTo(const mask_case& c, std::ostream* os) { *os << c.name; }

class WatcherMask : public RandomSource, public testing::WithParamInterface<mask_case> {
protected:
    void SetUp() override {
        RandomSource::SetUp();
        sigset_t mine;
        sigemptyset(&mine);
        for (int s : GetParam().callers_blocked) {
            sigaddset(&mine, s);
        }
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mine, &saved_), 0);
    }
    void TearDown() override {
        EXPECT_EQ(pthread_sigmask(SIG_SETMASK, &saved_, nullptr), 0);
        RandomSource::TearDown();
    }
    sigset_t saved_{};
};

// The kernel's first real-time signal: the C library keeps those below its
// own SIGRTMIN for itself, and no mask a program sets holds them.
bool libcs_own(int s) { return s >= 32 && s < SIGRTMIN; }

TEST_P(WatcherMask, BlocksAllButTheCallersSigttou) {
    const mask_case& c = GetParam();
    os_.getrandom = {fails(EAGAIN), gives(16)};
    EXPECT_EQ(fill_and_check(), "");
    ASSERT_EQ(os_.starts.size(), 1U);
    const sigset_t& mask = os_.starts[0].mask;
    const bool caller_blocks_ttou = std::ranges::find(c.callers_blocked, SIGTTOU) != c.callers_blocked.end();
    EXPECT_EQ(sigismember(&mask, SIGTTOU), caller_blocks_ttou ? 1 : 0);
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGTTOU && !libcs_own(s) && sigismember(&mask, s) != 1) {
            ADD_FAILURE() << "the watcher leaves signal " << s << " (" << sigabbrev_np(s) << ") unblocked";
        }
    }
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    for (int s = 1; s < NSIG; ++s) {
        if (libcs_own(s)) {
            continue;
        }
        bool blocked = std::ranges::find(c.callers_blocked, s) != c.callers_blocked.end();
        EXPECT_EQ(sigismember(&now, s), blocked ? 1 : 0) << "the caller's mask changed for signal " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, WatcherMask,
                         testing::Values(mask_case{"NothingBlocked", {}},
                                         mask_case{"TtouBlocked", {SIGTTOU}},
                                         mask_case{"TermAndAlarmBlocked", {SIGTERM, SIGALRM}},
                                         mask_case{"TtouAndTermBlocked", {SIGTTOU, SIGTERM}}),
                         [](const testing::TestParamInfo<mask_case>& info) { return info.param.name; });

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
    constexpr time_t timer_seconds = 1000;
    itimerval timer{};
    timer.it_value.tv_sec = timer_seconds;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    os_.getrandom = {fails(EAGAIN), gives_after(16, past_the_minute)};
    EXPECT_EQ(fill_and_check(), warn_getrandom);

    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGALRM, &saved_action, &now), 0);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    sigset_t mask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &saved_mask, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGALRM), 1);
    itimerval left{};
    itimerval zero{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &zero, &left), 0);
    // Still set, and running down from the caller's time: not stopped, and
    // not set anew by anyone else (the generous floor holds on a starved core).
    EXPECT_LT(left.it_value.tv_sec, timer_seconds) << "the caller's timer did not run on";
    EXPECT_GT(left.it_value.tv_sec, timer_seconds / 2) << "the caller's timer was changed";
}

// Every way the source can fail ends the process with status 2 and the fatal
// report: its first line names what failed and ends with the system's text,
// then the trace follows.
struct fatal_case {
    std::string name;
    std::deque<step> getrandom;
    std::deque<int> open_errors;
    std::deque<step> poll;
    std::deque<step> read;
    mode_t mode;
    std::deque<int> entropy_errors;
    std::string first_line_tail;  // after "fatal error: failed to read random data: "
};

void PrintTo(const fatal_case& c, std::ostream* os) { *os << c.name; }

class RandomSourceFatal : public testing::TestWithParam<fatal_case> {};

TEST_P(RandomSourceFatal, ExitsTwoWithReport) {
    const fatal_case& c = GetParam();
    std::string pattern = "^fatal error: failed to read random data: " + c.first_line_tail +
                          "\n    build-id [0-9a-f]+\n    #0 0x[0-9a-f]+";
    auto fill_from = [](const fatal_case& script) {
        // The fake is the child's alone; it ends with the child.
        auto* os = new fake_os;
        os->getrandom = script.getrandom;
        os->open_errors = script.open_errors;
        os->poll = script.poll;
        os->read = script.read;
        os->device_mode = script.mode;
        os->entropy_errors = script.entropy_errors;
        fake = os;
        main_thread = pthread_self();
        std::array<std::byte, 16> out{};
        platform::random::fill(out, fake_calls);
    };
    EXPECT_EXIT(fill_from(c), testing::ExitedWithCode(2), pattern);
}

// A failure case: the random source's script, and the report's first line.
fatal_case fatal(std::string name, std::string tail, std::deque<step> getrandom, std::deque<int> open_errors = {},
                 std::deque<step> poll = {}, std::deque<step> read = {}, mode_t mode = S_IFCHR | 0666,
                 std::deque<int> entropy_errors = {}) {
    return {.name = std::move(name),
            .getrandom = std::move(getrandom),
            .open_errors = std::move(open_errors),
            .poll = std::move(poll),
            .read = std::move(read),
            .mode = mode,
            .entropy_errors = std::move(entropy_errors),
            .first_line_tail = std::move(tail)};
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RandomSourceFatal,
    testing::Values(
        fatal("getrandomEIO", "getrandom: Input/output error", {fails(EIO)}),
        fatal("getrandomAfterShortRead", "getrandom: Bad address", {gives(8), fails(EFAULT)}),
        fatal("getrandomNoProgress", "getrandom: Input/output error", {gives(0)}),
        fatal("noRandomDevice", "/dev/random: No such file or directory", {fails(ENOSYS)}, {ENOENT}),
        fatal("noUrandomDevice", "/dev/urandom: Permission denied", {fails(ENOSYS)}, {0, EACCES}),
        fatal("pollFails", "/dev/random: Cannot allocate memory", {fails(ENOSYS)}, {}, {fails(ENOMEM)}),
        fatal("pollHangsUp", "/dev/random: Input/output error", {fails(ENOSYS)}, {}, {gives(POLLHUP)}),
        fatal("readFails", "/dev/urandom: Input/output error", {fails(ENOSYS)}, {}, {}, {gives(4), fails(EIO)}),
        fatal("readEndOfFile", "/dev/urandom: Input/output error", {fails(ENOSYS)}, {}, {}, {gives(0)}),
        // /dev/urandom never waits: a device that asks to be waited on is
        // not the kernel's.
        fatal("urandomAsksToWait", "/dev/urandom: Resource temporarily unavailable", {fails(ENOSYS)}, {}, {},
              {gives(6), fails(EAGAIN)}),
        fatal("notACharacterDevice", "/dev/random: No such device", {fails(ENOSYS)}, {}, {}, {}, S_IFREG | 0644),
        // Another character device at the path, /dev/zero for one, does not
        // answer the random driver's ioctl.
        fatal("randomIsAnotherDevice", "/dev/random: Inappropriate ioctl for device", {fails(ENOSYS)}, {}, {}, {},
              S_IFCHR | 0666, {ENOTTY}),
        fatal("urandomIsAnotherDevice", "/dev/urandom: Inappropriate ioctl for device", {fails(ENOSYS)}, {}, {}, {},
              S_IFCHR | 0666, {0, ENOTTY}),
        // Both devices are checked before anything waits: a counterfeit
        // /dev/urandom is found even while the pool would never be ready.
        fatal("urandomCheckedBeforeTheWait", "/dev/urandom: Inappropriate ioctl for device", {fails(ENOSYS)}, {},
              {fails(ENOMEM)}, {}, S_IFCHR | 0666, {0, ENOTTY}),
        fatal("randomUnreadable", "/dev/random: Input/output error", {fails(ENOSYS)}, {}, {gives(POLLERR)}),
        // Once the pool is ready, the read that waits fails like the first.
        fatal("getrandomFailsOnceReady", "getrandom: Input/output error", {fails(EAGAIN), fails(EIO)}),
        fatal("getrandomNoProgressOnceReady", "getrandom: Input/output error", {fails(EAGAIN), gives(0)})),
    [](const testing::TestParamInfo<fatal_case>& info) { return info.param.name; });

}  // namespace
