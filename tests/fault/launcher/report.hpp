// The report: one line for each call the filter sees, so that a test can tell
// what the program asked of the kernel, which thread asked, and when. Times
// in seconds of CLOCK_MONOTONIC; P is the process, T the thread that made the
// call (P itself for the main thread).
//
//   start pid=P t=T
//   getrandom pid=P tid=T len=N flags=0xF t=T action=run|fail|again|hold|resume|given
//   poll pid=P tid=T nfds=N fd=F device=D timeout=MS t=T action=run|hold|resume
//   read pid=P tid=T fd=F device=D nonblock=0|1 t=T action=run|fail
//   open pid=P tid=T t=T action=run|fail path=PATH
//   clone pid=P tid=T call=clone|clone3 t=T action=run
//   sleep pid=P tid=T clock=C flags=0xF t=T action=run|expire|hold|resume
//   release pid=P tid=T call=CALL t=T    a held call is let run
//   expire pid=P tid=T call=CALL t=T     a held call returns 0 at once: a poll
//                                        whose timeout ran out, or a timed wait
//   fail pid=P tid=T call=CALL t=T       a held read fails (--pool-read-errno)
//   end pid=P t=T exited=STATUS
//   end pid=P t=T signal=SIG core=0|1    killed; whether it dumped core
//
// "given" is a getrandom answered with the bytes of --random-bytes.
// "again" is a call failed with EAGAIN because the pool is not ready.
// "resume" is a held call that a signal interrupted coming back: it is held on
// until its time, counted from its first arrival, is up. Polls are reported
// only with --pool-ready-after, reads with it or --urandom-read-errno: polls
// whatever they wait on, with the first descriptor's fd and device (random,
// urandom, other, or ? where the launcher may not look into the program: a
// program that is not dumpable, run by a user other than root); reads only of
// the random devices. A timeout of -1 is none. A sleep's clock is its clockid (1 CLOCK_MONOTONIC) and flags
// its flags (0x1 TIMER_ABSTIME).
#pragma once

#include <string>

namespace launcher {

// Whole lines, each written at once, so that a test reading the file while
// the program runs never sees half of one. No file: no lines.
class report {
public:
    explicit report(const std::string& path);
    report(const report&) = delete;
    report& operator=(const report&) = delete;

    bool wanted() const { return fd_ >= 0; }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    int fd_ = -1;
};

}  // namespace launcher
