#include "platform/warning_timer.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace platform::warning {

namespace {

// What the signal handler reads. There is one SIGALRM, so one timer at a time.
std::atomic<const std::string_view*> line{nullptr};

// Which SIGALRM is the timer's own: a POSIX timer's carries our value, the
// interval timer's comes from the kernel. It stays set while a timer that
// could not be stopped may still fire, so that its late signal is still
// told from anyone else's.
enum class kind { none, posix, interval };
std::atomic<kind> ours{kind::none};

// Whether the timer's own signal still warns: not once it is cancelled.
std::atomic<bool> live{false};

// What anyone else's SIGALRM gets meanwhile, as the caller's disposition and
// mask would have had it: the default action ends the process, an ignored
// signal is dropped, and a blocked one (or one for a handler of the caller's)
// is raised again once the caller's state is back.
enum class others { die, drop, later };
std::atomic<others> other_alarm{others::later};
std::atomic<bool> other_alarm_came{false};

static_assert(std::atomic<const std::string_view*>::is_always_lock_free);
static_assert(std::atomic<kind>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<others>::is_always_lock_free);

// The value our POSIX timer's signal carries.
char marker;

others for_others(const struct sigaction& action, const sigset_t& mask) {
    bool plain = (action.sa_flags & SA_SIGINFO) == 0;
    if (sigismember(&mask, SIGALRM) == 1) {
        return others::later;
    }
    if (plain && action.sa_handler == SIG_DFL) {
        return others::die;
    }
    if (plain && action.sa_handler == SIG_IGN) {
        return others::drop;
    }
    return others::later;
}

bool is_ours(const siginfo_t* info) {
    switch (ours.load()) {
    case kind::posix:
        return info->si_code == SI_TIMER && info->si_value.sival_ptr == &marker;
    case kind::interval:
        return info->si_code == SI_KERNEL;
    case kind::none:
        return false;
    }
    return false;
}

// The default action of SIGALRM, from inside its handler: blocked while the
// handler runs, the signal ends the process as the handler returns.
void end_by_alarm() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGALRM, &dfl, nullptr) == 0 && raise(SIGALRM) != 0) {
        // Cannot fail for a valid signal.
    }
}

void on_alarm(int, siginfo_t* info, void*) {
    int saved = errno;
    if (is_ours(info)) {
        const std::string_view* text = line.load();
        if (live.load() && text != nullptr && ::write(STDERR_FILENO, text->data(), text->size()) < 0) {
            // Best effort: the wait goes on.
        }
    } else {
        switch (other_alarm.load()) {
        case others::die:
            end_by_alarm();
            break;
        case others::drop:
            break;
        case others::later:
            other_alarm_came.store(true);
            break;
        }
    }
    errno = saved;
}

sigset_t alarm_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    return set;
}

timespec monotonic_now() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return {};  // cannot fail for this clock; a zero time only skews a given-back timer
    }
    return now;
}

// The time left on the caller's ITIMER_REAL once `elapsed_us` have passed;
// one that would have run out meanwhile fires at once.
itimerval less_elapsed(itimerval timer, long long elapsed_us) {
    long long left = static_cast<long long>(timer.it_value.tv_sec) * 1'000'000 + timer.it_value.tv_usec;
    left = left > elapsed_us ? left - elapsed_us : 1;
    timer.it_value.tv_sec = static_cast<time_t>(left / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1'000'000);
    return timer;
}

bool is_armed(const itimerval& timer) { return timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0; }

}  // namespace

// SIGALRM is taken over unblocked, so that the warning comes even where the
// caller blocked or ignored it. It is blocked while the handler goes in: a
// SIGALRM that was pending meets the handler only once it knows what the
// caller's state would have done with it, and before any timer of ours runs.
timer::timer(std::chrono::milliseconds after, const std::string_view& text, const system_calls& sys) : sys_(sys) {
    line.store(&text);
    other_alarm_came.store(false);
    sigset_t alarm = alarm_only();
    if (sigprocmask(SIG_BLOCK, &alarm, &inherited_mask_) != 0) {
        return;
    }
    mask_saved_ = true;
    struct sigaction action {};
    action.sa_sigaction = on_alarm;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait sees EINTR and goes on
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, &inherited_action_) != 0) {
        return;
    }
    handler_installed_ = true;
    other_alarm.store(for_others(inherited_action_, inherited_mask_));
    if (sigprocmask(SIG_UNBLOCK, &alarm, nullptr) != 0) {
        return;  // the warning could never arrive: no timer
    }
    live.store(true);
    if (!arm_posix(after)) {
        arm_interval(after);
    }
}

timer::~timer() {
    live.store(false);
    bool stopped = stop();
    if (mask_saved_) {
        // Blocked until the caller's mask is back, so that no SIGALRM meets
        // the caller's disposition under our mask.
        sigset_t alarm = alarm_only();
        if (sigprocmask(SIG_BLOCK, &alarm, nullptr) != 0) {
            // Cannot fail for a valid set; the restores below still follow.
        }
        // A timer that could not be stopped may still fire: our handler,
        // silent for it now, stays rather than let the caller's default
        // action end the run.
        if (handler_installed_ && stopped && sigaction(SIGALRM, &inherited_action_, nullptr) != 0) {
            // Our handler stays: it passes others' signals on as before.
        }
        if (sigprocmask(SIG_SETMASK, &inherited_mask_, nullptr) != 0) {
            // Cannot fail for a valid set.
        }
    }
    // Another's SIGALRM that came meanwhile now meets the caller's own state:
    // pending if blocked, the caller's handler else.
    if (other_alarm_came.exchange(false) && raise(SIGALRM) != 0) {
        // Cannot fail for a valid signal.
    }
    give_back_interval();
}

void timer::say(const std::string_view& text) { line.store(&text); }

bool timer::arm_posix(std::chrono::milliseconds after) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_ptr = &marker;
    // Fails with EAGAIN when the user's queued-signal quota is spent.
    if (sys_.timer_create(CLOCK_MONOTONIC, &event, &posix_) != 0) {
        return false;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(secs.count());
    when.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - secs).count());
    ours.store(kind::posix);
    if (sys_.timer_settime(posix_, 0, &when, nullptr) != 0) {
        ours.store(kind::none);
        if (sys_.timer_delete(posix_) != 0) {
            // Never armed, so it cannot fire: only its slot is lost.
        }
        return false;
    }
    return true;
}

// ITIMER_REAL needs no queued signal. The process has only one, which an exec
// keeps: the caller's is set aside meanwhile and given back afterwards.
void timer::arm_interval(std::chrono::milliseconds after) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
    itimerval when{};
    when.it_value.tv_sec = static_cast<time_t>(secs.count());
    when.it_value.tv_usec =
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(after - secs).count());
    started_ = monotonic_now();
    ours.store(kind::interval);
    if (sys_.setitimer(ITIMER_REAL, &when, &inherited_interval_) != 0) {
        ours.store(kind::none);  // no timer at all: no warning
        inherited_interval_ = {};
    }
}

// True once no timer of ours can fire.
bool timer::stop() {
    switch (ours.load()) {
    case kind::posix: {
        itimerspec zero{};
        if (sys_.timer_delete(posix_) != 0 && sys_.timer_settime(posix_, 0, &zero, nullptr) != 0) {
            return false;
        }
        break;
    }
    case kind::interval: {
        itimerval zero{};
        if (sys_.setitimer(ITIMER_REAL, &zero, nullptr) != 0) {
            inherited_interval_ = {};  // cannot be given back either
            return false;
        }
        break;
    }
    case kind::none:
        break;
    }
    ours.store(kind::none);
    return true;
}

// After the caller's disposition and mask are back, so that a timer that ran
// out meanwhile fires under them.
void timer::give_back_interval() {
    if (!is_armed(inherited_interval_)) {
        return;
    }
    timespec now = monotonic_now();
    long long elapsed_us = (static_cast<long long>(now.tv_sec) - started_.tv_sec) * 1'000'000 +
                           (now.tv_nsec - started_.tv_nsec) / 1000;
    itimerval left = less_elapsed(inherited_interval_, elapsed_us);
    if (sys_.setitimer(ITIMER_REAL, &left, nullptr) != 0) {
        // Cannot fail for a time it took before; nothing else could be done.
    }
}

}  // namespace platform::warning
