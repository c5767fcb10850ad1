// The notification loop: answers the calls the filter hands over, as the
// kernel would with the faults asked for, and reports them.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "tests/fault/launcher/options.hpp"
#include "tests/fault/launcher/report.hpp"

namespace launcher {

class supervisor {
public:
    // `program` is the process started; `launched` the time the pool's
    // readiness counts from.
    supervisor(const options& o, int listener, report& out, pid_t program, double launched);

    // Answers the program's calls until it has exited.
    void run(int pidfd);

private:
    // A call kept waiting in the kernel: until `until`, when it runs, or, for
    // a poll whose own timeout comes first, returns 0.
    struct held {
        std::uint64_t id;
        long nr;
        double until;
        bool expires;
        bool waiting;  // false while a signal has taken the call away
    };

    // The main thread's first call after the pool's read, held until the
    // threads whose timed waits it ended have gone (or `until`).
    struct gate {
        std::uint64_t id;
        std::uint32_t tid;
        long nr;
        std::vector<std::uint32_t> sleepers;
        double until;
    };

    static constexpr double never = std::numeric_limits<double>::infinity();

    seccomp_notif& notif() { return *reinterpret_cast<seccomp_notif*>(notif_.data()); }
    bool pool_ready(double t) const { return t >= pool_ready_at_; }
    pid_t process_of(std::uint32_t tid) const;
    int poll_timeout() const;

    void receive();
    const char* hold(const seccomp_notif& n, double until, bool expires);
    void on_getrandom(const seccomp_notif& n);
    void give_random_bytes(const seccomp_notif& n);
    void on_poll(const seccomp_notif& n);
    void on_read(const seccomp_notif& n);
    void on_open(const seccomp_notif& n);
    void on_clone(const seccomp_notif& n);
    void on_sleep(const seccomp_notif& n);
    void on_main_thread_call(const seccomp_notif& n);
    void expire_sleeps(std::vector<std::uint32_t>& tids);
    void release_due();
    void open_the_gate();

    bool send(seccomp_notif_resp& r);
    seccomp_notif_resp& fresh_response(std::uint64_t id);
    bool answer(std::uint64_t id, int error);
    bool answer_value(std::uint64_t id, long long value);
    bool still_valid(std::uint64_t id);

    const options& o_;
    int listener_;
    report& report_;
    pid_t program_;
    double pool_ready_at_ = 0;  // ready from the start unless told otherwise
    std::vector<std::byte> notif_;
    std::vector<std::byte> resp_;
    std::map<std::uint32_t, held> held_;  // by thread: one call at a time each
    bool read_released_ = false;          // the pool's held read has been let go
    bool gate_passed_ = false;
    std::optional<gate> gate_;
};

}  // namespace launcher
