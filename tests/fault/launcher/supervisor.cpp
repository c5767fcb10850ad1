#include "tests/fault/launcher/supervisor.hpp"

#include <linux/random.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "tests/fault/launcher/launcher.hpp"
#include "tests/fault/launcher/program_view.hpp"
#include "tests/fault/launcher/rules.hpp"

namespace launcher {

namespace {

// How long the main thread's call waits for the threads woken before it.
constexpr double gate_patience = 10.0;

bool is_poll(long nr) { return nr == calls::poll || nr == calls::ppoll || nr == calls::ppoll_time64; }
bool is_sleep(long nr) { return nr == calls::clock_nanosleep || nr == calls::clock_nanosleep_time64; }

const char* name_of(long nr) {
    if (nr == SYS_getrandom) {
        return "getrandom";
    }
    if (is_poll(nr)) {
        return "poll";
    }
    if (is_sleep(nr)) {
        return nr == calls::clock_nanosleep ? "clock_nanosleep" : "clock_nanosleep_time64";
    }
    if (nr == calls::mincore) {
        return "mincore";
    }
    if (nr == calls::write) {
        return "write";
    }
    return "?";
}

}  // namespace

supervisor::supervisor(const options& o, int listener, report& out, pid_t program, double launched)
    : o_(o), listener_(listener), report_(out), program_(program) {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        fail("seccomp(SECCOMP_GET_NOTIF_SIZES)");
    }
    notif_.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    resp_.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    if (o.pool_ready_ms) {
        pool_ready_at_ = launched + *o.pool_ready_ms / 1000.0;
    }
}

void supervisor::run(int pidfd) {
    for (;;) {
        release_due();
        open_the_gate();
        pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                         {.fd = pidfd, .events = POLLIN, .revents = 0}};
        int n = poll(fds, 2, poll_timeout());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("poll");
        }
        if ((fds[0].revents & POLLIN) != 0) {
            receive();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;  // exited: no call of it is left to answer
        }
    }
}

pid_t supervisor::process_of(std::uint32_t tid) const {
    if (static_cast<pid_t>(tid) == program_) {
        return program_;
    }
    return process_of_thread(tid).value_or(static_cast<pid_t>(tid));
}

int supervisor::poll_timeout() const {
    if (gate_) {
        return 1;  // looking for the woken threads to go
    }
    double until = never;
    for (const auto& [tid, h] : held_) {
        if (h.waiting) {
            until = std::min(until, h.until);
        }
    }
    if (until == never) {
        return -1;
    }
    double ms = (until - now()) * 1000.0;
    return ms <= 0 ? 0 : static_cast<int>(std::min(ms, 1e9)) + 1;
}

void supervisor::receive() {
    std::fill(notif_.begin(), notif_.end(), std::byte{0});
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, notif_.data()) != 0) {
        if (errno == EINTR || errno == ENOENT) {
            return;  // interrupted, or the call went away before we took it
        }
        fail("ioctl(SECCOMP_IOCTL_NOTIF_RECV)");
    }
    const seccomp_notif& n = notif();
    long nr = n.data.nr;
    if (nr == SYS_getrandom) {
        on_getrandom(n);
    } else if (is_poll(nr)) {
        on_poll(n);
    } else if (nr == calls::read) {
        on_read(n);
    } else if (nr == calls::clone || nr == calls::clone3) {
        on_clone(n);
    } else if (is_sleep(nr)) {
        on_sleep(n);
    } else if (nr == calls::mincore || nr == calls::write) {
        on_main_thread_call(n);
    } else {
        on_open(n);
    }
}

// Keeps the call waiting until `until`; a call of the same kind that a signal
// took away comes back to its first deadline. "hold" or "resume".
const char* supervisor::hold(const seccomp_notif& n, double until, bool expires) {
    auto it = held_.find(n.pid);
    bool resumed = it != held_.end() && !it->second.waiting && it->second.nr == n.data.nr;
    if (resumed) {
        it->second.id = n.id;
        it->second.waiting = true;
    } else {
        held_.insert_or_assign(n.pid, held{.id = n.id, .nr = n.data.nr, .until = until, .expires = expires,
                                           .waiting = true});
    }
    return resumed ? "resume" : "hold";
}

// Until the pool is ready a call that may not wait fails EAGAIN and one that
// may is kept waiting, from whichever thread.
void supervisor::on_getrandom(const seccomp_notif& n) {
    auto len = static_cast<unsigned long long>(n.data.args[1]);
    auto flags = static_cast<unsigned>(n.data.args[2]);
    double t = now();
    auto line = [&](const char* action) {
        report_.line("getrandom pid=%d tid=%u len=%llu flags=%#x t=%.6f action=%s", process_of(n.pid), n.pid, len,
                     flags, t, action);
    };
    if (o_.getrandom_errno) {
        line("fail");
        answer(n.id, -*o_.getrandom_errno);
        return;
    }
    if (!o_.random_bytes.empty()) {
        line("given");
        give_random_bytes(n);
        return;
    }
    // GRND_INSECURE never waits for the pool.
    if (pool_ready(t) || (flags & GRND_INSECURE) != 0) {
        line("run");
        answer(n.id, 0);
    } else if ((flags & GRND_NONBLOCK) != 0) {
        line("again");
        answer(n.id, -EAGAIN);
    } else {
        line(hold(n, pool_ready_at_, false));
        release_due();
    }
}

// Writes the bytes asked for into the call's buffer, and the call returns how
// many, as the kernel's would: all of them (up to the most one read takes),
// those before a page that cannot be written, or EFAULT for none.
void supervisor::give_random_bytes(const seccomp_notif& n) {
    constexpr std::uint64_t most = 0x7ffff000;
    const std::uint64_t len = std::min<std::uint64_t>(n.data.args[1], most);
    const std::vector<std::byte>& pattern = o_.random_bytes;
    std::vector<std::byte> chunk;
    while (chunk.size() < 4096) {
        chunk.insert(chunk.end(), pattern.begin(), pattern.end());
    }
    std::uint64_t written = 0;
    while (written < len) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), len - written));
        ssize_t got = write_child_bytes(static_cast<pid_t>(n.pid), n.data.args[0] + written, {chunk.data(), size});
        if (got < 0 && errno == EFAULT) {
            break;
        }
        if (got < 0 && errno == ESRCH) {
            return;  // gone: nothing left to answer
        }
        if (got < 0) {
            // Not a kernel's answer: the program must not run on without one.
            const int error = errno;
            if (kill(program_, SIGKILL) != 0) {
                fail("kill");
            }
            errno = error;
            fail("process_vm_writev (the program's random bytes)");
        }
        written += static_cast<std::uint64_t>(got);
        if (static_cast<std::size_t>(got) < size) {
            break;
        }
    }
    if (written == 0 && len > 0) {
        answer(n.id, -EFAULT);
    } else {
        answer_value(n.id, static_cast<long long>(written));
    }
}

namespace {

// The timeout a poll of the family asks for, in milliseconds, -1 for none;
// nullopt where it cannot be read. ppoll's is a timespec of the target's own
// time_t (32 bits on 32-bit targets), ppoll_time64's one of 64 bits.
std::optional<long long> poll_timeout_ms(const seccomp_notif& n) {
    auto pid = static_cast<pid_t>(n.pid);
    if (n.data.nr == calls::poll) {
        auto ms = static_cast<int>(static_cast<std::uint32_t>(n.data.args[2]));
        return ms < 0 ? -1 : ms;
    }
    if (n.data.args[2] == 0) {
        return -1;
    }
    bool wide = n.data.nr == calls::ppoll_time64 || sizeof(long) == 8;
    auto ts = read_child_bytes(pid, n.data.args[2], 2 * (wide ? sizeof(std::int64_t) : sizeof(std::int32_t)));
    if (!ts) {
        return std::nullopt;
    }
    long long sec = 0;
    long long nsec = 0;
    if (wide) {
        std::int64_t v[2];
        std::memcpy(v, ts->data(), sizeof v);
        sec = v[0];
        nsec = v[1];
    } else {
        std::int32_t v[2];
        std::memcpy(v, ts->data(), sizeof v);
        sec = v[0];
        nsec = v[1];
    }
    return sec * 1000 + (nsec + 999'999) / 1'000'000;
}

}  // namespace

// A poll that waits for the pool asks POLLIN of /dev/random and of no other
// descriptor; the kernel keeps it until the pool is ready or its own timeout
// runs out. Other polls run.
void supervisor::on_poll(const seccomp_notif& n) {
    double t = now();
    auto pid = static_cast<pid_t>(n.pid);
    auto nfds = static_cast<std::size_t>(n.data.args[1]);
    constexpr std::size_t most = 64;
    std::optional<std::vector<std::byte>> raw;
    if (nfds > 0 && nfds <= most) {
        raw = read_child_bytes(pid, n.data.args[0], nfds * sizeof(pollfd));
    }
    std::vector<pollfd> fds(raw ? nfds : 0);
    if (raw) {
        std::memcpy(fds.data(), raw->data(), raw->size());
    }
    std::optional<long long> timeout = poll_timeout_ms(n);
    bool for_the_pool = raw.has_value() && timeout.has_value() && !fds.empty();
    const char* first_device = "?";
    for (std::size_t i = 0; i < fds.size(); ++i) {
        std::optional<descriptor_kind> k;
        if (fds[i].fd >= 0) {
            k = inspect_descriptor(pid, fds[i].fd);
        }
        if (i == 0) {
            first_device = k ? k->device : "?";
        }
        for_the_pool = for_the_pool && k && std::string_view(k->device) == "random" &&
                       (fds[i].events & (POLLIN | POLLRDNORM)) != 0;
    }
    // What was read came from memory the child may change: trust it only if
    // the call is still the one we were told about.
    if (!still_valid(n.id)) {
        return;
    }
    auto line = [&](const char* action) {
        report_.line("poll pid=%d tid=%u nfds=%zu fd=%d device=%s timeout=%lld t=%.6f action=%s", process_of(n.pid),
                     n.pid, nfds, fds.empty() ? -1 : fds[0].fd, first_device, timeout.value_or(-2), t, action);
    };
    if (!for_the_pool || pool_ready(t)) {
        line("run");
        answer(n.id, 0);
        return;
    }
    double until = pool_ready_at_;
    bool expires = false;
    if (*timeout >= 0 && t + static_cast<double>(*timeout) / 1000.0 < until) {
        until = t + static_cast<double>(*timeout) / 1000.0;
        expires = true;
    }
    line(hold(n, until, expires));
    release_due();
}

// Reads of the random devices are reported, and run, or fail where asked:
// nothing reads /dev/random for its bytes, and /dev/urandom never waits here.
void supervisor::on_read(const seccomp_notif& n) {
    double t = now();
    auto fd = static_cast<int>(static_cast<std::uint32_t>(n.data.args[0]));
    std::optional<descriptor_kind> k = inspect_descriptor(static_cast<pid_t>(n.pid), fd);
    if (!still_valid(n.id)) {
        return;
    }
    const bool fails = k && std::string_view(k->device) == "urandom" && o_.urandom_read_errno;
    if (k && std::string_view(k->device) != "other") {
        report_.line("read pid=%d tid=%u fd=%d device=%s nonblock=%d t=%.6f action=%s", process_of(n.pid), n.pid, fd,
                     k->device, k->nonblocking ? 1 : 0, t, fails ? "fail" : "run");
    }
    answer(n.id, fails ? -*o_.urandom_read_errno : 0);
}

void supervisor::on_open(const seccomp_notif& n) {
    std::uint64_t address = n.data.nr == calls::openat ? n.data.args[1] : n.data.args[0];
    std::optional<std::string> path = read_child_string(static_cast<pid_t>(n.pid), address);
    if (!still_valid(n.id)) {
        return;
    }
    bool failing = o_.open_errno && path && path->starts_with(o_.open_prefix);
    report_.line("open pid=%d tid=%u t=%.6f action=%s path=%s", process_of(n.pid), n.pid, now(),
                 failing ? "fail" : "run", path ? path->c_str() : "?");
    answer(n.id, failing ? -*o_.open_errno : 0);
}

void supervisor::on_clone(const seccomp_notif& n) {
    report_.line("clone pid=%d tid=%u call=%s t=%.6f action=run", process_of(n.pid), n.pid,
                 n.data.nr == calls::clone ? "clone" : "clone3", now());
    answer(n.id, 0);
}

// A timed wait to an absolute time: it sleeps, or its time has come at once,
// or it is held until the main thread has its bytes and then has come.
void supervisor::on_sleep(const seccomp_notif& n) {
    auto clock = static_cast<int>(static_cast<std::uint32_t>(n.data.args[0]));
    auto flags = static_cast<unsigned>(n.data.args[1]);
    double t = now();
    auto line = [&](const char* action) {
        report_.line("sleep pid=%d tid=%u clock=%d flags=%#x t=%.6f action=%s", process_of(n.pid), n.pid, clock,
                     flags, t, action);
    };
    bool absolute = (flags & TIMER_ABSTIME) != 0;
    if (!absolute || o_.sleeps == timed_waits::run) {
        line("run");
        answer(n.id, 0);
    } else if (o_.sleeps == timed_waits::expire || gate_passed_) {
        line("expire");
        answer_value(n.id, 0);
    } else {
        line(hold(n, never, true));
    }
}

// The main thread's first call once the pool's held read was let go: it has
// its bytes by now. The timed waits held meanwhile end, and the call waits
// until their threads have gone, so that whatever they do next comes first.
void supervisor::on_main_thread_call(const seccomp_notif& n) {
    if (!read_released_ || gate_passed_ || static_cast<pid_t>(n.pid) != program_) {
        answer(n.id, 0);
        return;
    }
    gate_passed_ = true;
    report_.line("wake pid=%d tid=%u call=%s t=%.6f", program_, n.pid, name_of(n.data.nr), now());
    std::vector<std::uint32_t> woken;
    expire_sleeps(woken);
    gate_ = gate{.id = n.id, .tid = n.pid, .nr = n.data.nr, .sleepers = woken, .until = now() + gate_patience};
}

void supervisor::expire_sleeps(std::vector<std::uint32_t>& tids) {
    for (auto it = held_.begin(); it != held_.end();) {
        if (!is_sleep(it->second.nr)) {
            ++it;
            continue;
        }
        // One that a signal took away expires when it comes back.
        if (it->second.waiting && answer_value(it->second.id, 0)) {
            report_.line("expire pid=%d tid=%u call=%s t=%.6f", process_of(it->first), it->first,
                         name_of(it->second.nr), now());
            tids.push_back(it->first);
        }
        it = held_.erase(it);
    }
}

void supervisor::open_the_gate() {
    if (!gate_) {
        return;
    }
    bool gone = std::none_of(gate_->sleepers.begin(), gate_->sleepers.end(),
                             [&](std::uint32_t tid) { return thread_exists(program_, tid); });
    if (!gone && now() < gate_->until) {
        return;
    }
    if (answer(gate_->id, 0)) {
        report_.line("release pid=%d tid=%u call=%s t=%.6f", program_, gate_->tid, name_of(gate_->nr), now());
    }
    gate_.reset();
}

// Lets held calls whose time is up run, or return 0 where their own timeout
// ran out. One that a signal took away meanwhile stays on the books until it
// comes back.
void supervisor::release_due() {
    double t = now();
    for (auto it = held_.begin(); it != held_.end();) {
        if (!it->second.waiting || it->second.until > t) {
            ++it;
            continue;
        }
        bool expires = it->second.expires;
        // A read that waited may fail once the pool is ready, as one into a
        // buffer the kernel cannot write.
        const bool fails = !expires && it->second.nr == SYS_getrandom && o_.pool_read_errno;
        const int error = fails ? -*o_.pool_read_errno : 0;
        if (expires ? answer_value(it->second.id, 0) : answer(it->second.id, error)) {
            report_.line("%s pid=%d tid=%u call=%s t=%.6f", expires ? "expire" : fails ? "fail" : "release",
                         process_of(it->first), it->first, name_of(it->second.nr), t);
            read_released_ = read_released_ || !expires;
            it = held_.erase(it);
        } else {
            it->second.waiting = false;
            ++it;
        }
    }
}

bool supervisor::send(seccomp_notif_resp& r) {
    for (;;) {
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &r) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOENT) {
            return false;  // interrupted by a signal, or the child is gone
        }
        fail("ioctl(SECCOMP_IOCTL_NOTIF_SEND)");
    }
}

seccomp_notif_resp& supervisor::fresh_response(std::uint64_t id) {
    std::fill(resp_.begin(), resp_.end(), std::byte{0});
    auto& r = *reinterpret_cast<seccomp_notif_resp*>(resp_.data());
    r.id = id;
    return r;
}

// error 0 lets the call run as the program made it; a negative errno makes
// it fail with that. False if the call is no longer waiting.
bool supervisor::answer(std::uint64_t id, int error) {
    seccomp_notif_resp& r = fresh_response(id);
    r.error = error;
    r.val = 0;
    r.flags = error == 0 ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    return send(r);
}

// The call returns `value` without running.
bool supervisor::answer_value(std::uint64_t id, long long value) {
    seccomp_notif_resp& r = fresh_response(id);
    r.error = 0;
    r.val = value;
    r.flags = 0;
    return send(r);
}

bool supervisor::still_valid(std::uint64_t id) { return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; }

}  // namespace launcher
