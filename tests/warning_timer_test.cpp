#include "platform/warning_timer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

// Each case runs in a child of its own (a death test): the timer takes over
// the process's SIGALRM, and some cases end the process by it.
namespace {

using namespace std::chrono_literals;

constexpr std::string_view line = "waited: a line from the timer\n";

int refused(clockid_t, sigevent*, timer_t*) {
    errno = EAGAIN;  // the queued-signal quota spent
    return -1;
}

// Without a POSIX timer the interval timer stands in.
constexpr platform::warning::system_calls interval_only = {
    .timer_create = refused,
    .timer_settime = ::timer_settime,
    .timer_delete = ::timer_delete,
    .setitimer = ::setitimer,
};

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Lets time pass without a system call that could fail and set errno, so
// that signals arrive in user code: a clock read through the vDSO.
void spin_for(std::chrono::milliseconds ms) {
    double until = now_s() + static_cast<double>(ms.count()) / 1000.0;
    while (now_s() < until) {
    }
}

// Lets time pass in sleeps that a signal may cut short.
void sleep_for(std::chrono::milliseconds ms) {
    double until = now_s() + static_cast<double>(ms.count()) / 1000.0;
    while (now_s() < until) {
        usleep(1000);
    }
}

sigset_t alarm_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    return s;
}

bool alarm_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1;
}

// How the caller left SIGALRM, and what another's SIGALRM during the timer
// must then come to.
struct inherited_case {
    std::string name;
    bool ignored;
    bool blocked;
    bool ends_the_process;  // else: the run goes on, the warning comes
    bool pending_after;     // the other's signal is pending once the timer is gone
};

void PrintTo(const inherited_case& c, std::ostream* os) { *os << c.name; }

void take_over_as(const inherited_case& c) {
    if (c.ignored) {
        signal(SIGALRM, SIG_IGN);
    }
    if (c.blocked) {
        sigset_t s = alarm_set();
        sigprocmask(SIG_BLOCK, &s, nullptr);
    }
}

class OthersAlarm : public testing::TestWithParam<inherited_case> {};

// Someone else's SIGALRM while the timer runs (a kill, or the caller's own
// interval timer) is the caller's: it meets the caller's disposition and mask,
// and the timer's warning still comes.
TEST_P(OthersAlarm, MeetsTheCallersDisposition) {
    const inherited_case& c = GetParam();
    auto body = [&](bool by_interval_timer) {
        take_over_as(c);
        {
            platform::warning::timer t(150ms, line);
            if (by_interval_timer) {
                itimerval soon{};
                soon.it_value.tv_usec = 20'000;
                setitimer(ITIMER_REAL, &soon, nullptr);
            } else {
                kill(getpid(), SIGALRM);
            }
            sleep_for(300ms);
            if (write(STDERR_FILENO, "lived on\n", 9) != 9) {
                _exit(6);
            }
        }
        bool pending = alarm_pending();
        struct sigaction now {};
        sigaction(SIGALRM, nullptr, &now);
        bool given_back = now.sa_handler == (c.ignored ? SIG_IGN : SIG_DFL);
        _exit(!given_back ? 4 : pending != c.pending_after ? 5 : 0);
    };
    for (bool by_interval_timer : {false, true}) {
        SCOPED_TRACE(by_interval_timer ? "the caller's interval timer" : "a kill");
        if (c.ends_the_process) {
            // At once: the run does not live on to its next step.
            EXPECT_EXIT(body(by_interval_timer), testing::KilledBySignal(SIGALRM), "^$");
        } else {
            EXPECT_EXIT(body(by_interval_timer), testing::ExitedWithCode(0),
                        "^" + std::string(line) + "lived on\n$");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inherited, OthersAlarm,
                         testing::Values(inherited_case{"defaultAction", false, false, true, false},
                                         inherited_case{"ignored", true, false, false, false},
                                         inherited_case{"blocked", false, true, false, true},
                                         inherited_case{"ignoredAndBlocked", true, true, false, true}),
                         [](const testing::TestParamInfo<inherited_case>& info) { return info.param.name; });

// Where the interval timer stands in, the caller's own is set aside and given
// back less the time that passed: one that ran out meanwhile fires then,
// under the caller's default action, and ends the process.
TEST(GivenBackIntervalTimer, ThatRanOutFiresUnderTheDefaultAction) {
    auto body = [] {
        itimerval soon{};
        soon.it_value.tv_usec = 50'000;
        setitimer(ITIMER_REAL, &soon, nullptr);
        {
            platform::warning::timer t(10s, line, interval_only);
            sleep_for(200ms);
        }
        sleep_for(200ms);
        if (write(STDERR_FILENO, "lived on\n", 9) != 9) {
            _exit(6);
        }
        _exit(0);
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGALRM), "^$");
}

// The handler may interrupt code between a failed call and its errno check:
// it must leave errno as it found it, even when its own write fails. Here the
// write fails with EPIPE, and the SIGPIPE it leaves pending (blocked) shows
// that it was made.
TEST(Handler, KeepsErrnoWhenItsWriteFails) {
    auto body = [] {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
        int p[2];
        if (pipe(p) != 0 || close(p[0]) != 0 || dup2(p[1], STDERR_FILENO) < 0) {
            _exit(3);
        }
        int seen = 0;
        {
            platform::warning::timer t(50ms, line);
            errno = EDOM;
            spin_for(300ms);
            seen = errno;
        }
        sigset_t pending;
        bool wrote = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        _exit(!wrote ? 4 : seen != EDOM ? 5 : 0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

}  // namespace
