// One line to standard error after a while, unless cancelled first: the
// warning that a wait has gone on for long. Nothing else of it shows: the
// caller's SIGALRM, its disposition, mask and interval timer mean what they
// meant before.
#pragma once

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <string_view>

namespace platform::warning {

// The calls the timer makes, replaceable so that tests can refuse them.
struct system_calls {
    int (*timer_create)(clockid_t clock, sigevent* event, timer_t* timer);
    int (*timer_settime)(timer_t timer, int flags, const itimerspec* value, itimerspec* old);
    int (*timer_delete)(timer_t timer);
    int (*setitimer)(int which, const itimerval* value, itimerval* old);
};

// The operating system's own calls; constant, so that a seam built on it is
// set before any code runs.
inline constexpr system_calls os = {
    .timer_create = ::timer_create,
    .timer_settime = ::timer_settime,
    .timer_delete = ::timer_delete,
    .setitimer = ::setitimer,
};

// Writes `*line` to standard error, in one write, once `after` has passed,
// unless the timer is destroyed first. The line must outlive the timer. One
// timer at a time: it works through SIGALRM.
//
// The timer is a POSIX timer, or where none can be had the process's
// ITIMER_REAL, which is given back afterwards less the time that passed;
// where neither can be had there is no warning. No failure of them is
// reported: the warning only adds to what the caller does meanwhile.
//
// The warning fires even if SIGALRM was blocked or ignored. Any other SIGALRM
// meanwhile gets what the caller's disposition and mask would have given it:
// under the default action the process ends by it at once; ignored, it is
// dropped; blocked, it is pending again once the timer is gone.
class timer {
public:
    timer(std::chrono::milliseconds after, const std::string_view& line, const system_calls& sys = os);
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;
    ~timer();

    // The line a later expiry writes instead; it must outlive the timer too.
    void say(const std::string_view& line);

private:
    bool arm_posix(std::chrono::milliseconds after);
    void arm_interval(std::chrono::milliseconds after);
    bool stop();
    void give_back_interval();

    const system_calls& sys_;
    timer_t posix_{};
    itimerval inherited_interval_{};
    timespec started_{};
    struct sigaction inherited_action_ {};
    sigset_t inherited_mask_{};
    bool mask_saved_ = false;
    bool handler_installed_ = false;
};

}  // namespace platform::warning
