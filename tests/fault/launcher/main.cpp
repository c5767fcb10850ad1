// fault_launcher: starts a program under a seccomp filter through which the
// kernel fails, holds, answers and reports the program's reads of random
// data, its threads' creation and timed waits and its opens of files, and
// fails any other system call asked for, so that tests see the real
// executable meet those faults. Run by a user other than root, it sets
// no_new_privs for the program, as the kernel then requires.
//
//   fault_launcher [OPTION...] -- PATH [ARG...]
//
// ARG... is the program's whole argument vector, argv[0] included; none at all
// starts it with an empty one. The program starts with every signal at its
// default action and none blocked, whatever the launcher inherited, unless
// --ignore or --block say otherwise. Options:
//   --getrandom-errno=E  every getrandom call fails with errno E (EIO, 5, ...)
//   --random-bytes=HEX   every getrandom, whatever its flags and thread, gets
//                        these bytes (repeated, or cut to its length) and
//                        returns its length, as from a ready pool: the same
//                        salt in every run. Written into the program's
//                        memory, which a user other than root may not do to a
//                        program that is not dumpable (the launcher then kills
//                        it and fails). Not with --getrandom-errno or
//                        --pool-ready-after.
//   --open-errno=E       open and openat fail with errno E ...
//   --open-prefix=P      ... but only for paths that begin with P
//   --pool-ready-after=MS|never
//                        the kernel's random pool is not ready until MS
//                        milliseconds after the launch, as on a machine that
//                        has just started: meanwhile a getrandom that may wait
//                        waits until then, in whichever thread, and one with
//                        GRND_NONBLOCK fails EAGAIN; a poll, ppoll or
//                        ppoll_time64 that waits for POLLIN on /dev/random
//                        alone waits until then (and then runs) or until its
//                        own timeout (and then returns 0). /dev/random is told
//                        by the device number of the descriptor, as
//                        /proc/PID/fd shows it. Other calls run.
//   --pool-read-errno=E  with --pool-ready-after: a getrandom held for the
//                        pool fails with errno E when its time comes,
//                        instead of running
//   --urandom-read-errno=E
//                        a read of /dev/urandom, as told by its device
//                        number, fails with errno E
//   --expire-timed-waits every clock_nanosleep and clock_nanosleep_time64 with
//                        TIMER_ABSTIME returns 0 at once, as if its time had
//                        come
//   --expire-timed-waits-after-read
//                        with --pool-ready-after: such a wait is held until the
//                        main thread makes its first call (mincore, or a write
//                        to standard output) after the pool's held read was
//                        let go; then it returns 0, and that call waits until
//                        the woken threads have gone (10 s at most)
//   --stack-limit=SOFT[:HARD]
//                        the program starts with RLIMIT_STACK so (bytes, or
//                        unlimited; HARD as SOFT if not given): the launcher
//                        itself needs more stack than a tight limit allows
//   --ignore=SIG         the program starts with SIG ignored (PIPE, ALRM, 13)
//   --block=SIG          the program starts with SIG blocked
//   --fail=CALL:E[:FD]   the system call CALL (a name such as clone3, or its
//                        number) fails at once with errno E, in the kernel,
//                        before any rule above: such a call is not reported.
//                        E 0 makes it return 0 without running (a write that
//                        takes no byte). With FD, only calls whose first
//                        argument is FD. Repeatable. A call the launcher
//                        itself makes between filter and exec (sendmsg, read,
//                        close, setitimer, setrlimit, execve) makes the launch
//                        fail instead.
//   --alarm=MS           the program starts with ITIMER_REAL set to go off
//                        after MS milliseconds, as alarm(2) in a caller would
//   --report=FILE        one line for each call the filter sees (report.hpp)
//
// The launcher ends as the program did: with its exit status, or by its signal
// (never with a core of its own, so the end line alone tells of the program's).
// Its own failures exit 125 with a line on standard error.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/fault/launcher/launcher.hpp"
#include "tests/fault/launcher/options.hpp"
#include "tests/fault/launcher/report.hpp"
#include "tests/fault/launcher/rules.hpp"
#include "tests/fault/launcher/supervisor.hpp"

namespace launcher {

void fail(const char* what) {
    std::fprintf(stderr, "fault_launcher: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

void usage(const std::string& why) {
    std::fprintf(stderr, "fault_launcher: %s\nusage: fault_launcher [OPTION...] -- PATH [ARG...]\n", why.c_str());
    std::exit(125);
}

double now() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        fail("clock_gettime");
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// One byte with room for one descriptor beside it: how the listener travels
// from the child, which alone can create it, to the parent.
struct fd_message {
    char byte = 0;
    iovec iov{.iov_base = &byte, .iov_len = 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{.msg_name = nullptr, .msg_namelen = 0, .msg_iov = &iov, .msg_iovlen = 1,
               .msg_control = control, .msg_controllen = sizeof control, .msg_flags = 0};

    fd_message() = default;
    fd_message(const fd_message&) = delete;
    fd_message& operator=(const fd_message&) = delete;
};

// In the child, up to exec. Its failures are the launcher's: status 125.
[[noreturn]] void child_fail(const char* what) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "fault_launcher: %s: %s\n", what, std::strerror(errno));
    if (n > 0 && write(STDERR_FILENO, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)) < 0) {
        // Nothing more to tell.
    }
    _exit(125);
}

// Every signal at its default action, then the ones asked to be ignored; the
// mask holds exactly those asked to be blocked. A launcher started in the
// background by a shell has SIGINT and SIGQUIT ignored: the program must not.
void clean_signals(const options& o) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) {
            continue;
        }
        action.sa_handler = SIG_DFL;
        // The C library keeps a few real-time signals for itself (EINVAL).
        if (sigaction(s, &action, nullptr) != 0 && errno != EINVAL) {
            child_fail("sigaction");
        }
    }
    for (int s : o.ignore) {
        action.sa_handler = SIG_IGN;
        if (sigaction(s, &action, nullptr) != 0) {
            child_fail("sigaction");
        }
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : o.block) {
        sigaddset(&blocked, s);
    }
    if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) {
        child_fail("sigprocmask");
    }
}

// Sends the listener to the parent, which must hold it before the program's
// first watched call: had that failed, the call would find nobody to answer
// and fail with ENOSYS, which looks like a missing system call rather than a
// broken test.
void hand_over_listener(int sock, int listener) {
    fd_message m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
    ssize_t sent;
    do {
        sent = sendmsg(sock, &m.msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
        child_fail("sendmsg");
    }
    if (close(listener) != 0) {
        child_fail("close listener");
    }
    ssize_t got;
    do {
        got = read(sock, &m.byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        child_fail("wait for the listener");
    }
    if (close(sock) != 0) {
        child_fail("close socket");
    }
}

[[noreturn]] void run_child(const options& o, int sock, const std::vector<sock_filter>& program, char** argv) {
    clean_signals(o);
    // Installing a filter needs CAP_SYS_ADMIN or no_new_privs. Root does
    // without the latter, so that a set-user-ID program still changes its
    // user and runs in secure mode.
    if (geteuid() != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        child_fail("prctl(PR_SET_NO_NEW_PRIVS)");
    }
    sock_fprog prog{.len = static_cast<unsigned short>(program.size()), .filter = const_cast<sock_filter*>(program.data())};
    long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener < 0) {
        child_fail("seccomp");
    }
    hand_over_listener(sock, static_cast<int>(listener));
    if (o.alarm_ms) {
        itimerval alarm{};
        alarm.it_value.tv_sec = static_cast<time_t>(*o.alarm_ms / 1000);
        alarm.it_value.tv_usec = static_cast<suseconds_t>(*o.alarm_ms % 1000 * 1000);
        if (setitimer(ITIMER_REAL, &alarm, nullptr) != 0) {
            child_fail("setitimer");
        }
    }
    if (o.stack_limit && setrlimit(RLIMIT_STACK, &*o.stack_limit) != 0) {
        child_fail("setrlimit(RLIMIT_STACK)");
    }
    execve(o.path.c_str(), argv, environ);
    child_fail(("execve " + o.path).c_str());
}

int receive_listener(int sock) {
    fd_message m;
    ssize_t got;
    do {
        got = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        fail("recvmsg");
    }
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (got == 0 || c == nullptr || c->cmsg_type != SCM_RIGHTS) {
        return -1;  // the child failed before it could send; its status says why
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// Ends the launcher the way the child ended.
[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) {
        std::exit(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        int s = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, s);
        // No core file of ours: the child's death is the news, not ours.
        // SIGKILL's action is always the default and never blocked.
        if (s != SIGKILL && (sigaction(s, &dfl, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &only, nullptr) != 0)) {
            fail("restore signal");
        }
        if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            fail("prctl(PR_SET_DUMPABLE)");
        }
        if (raise(s) != 0) {
            fail("raise");
        }
        std::exit(128 + s);  // a signal that does not end a process
    }
    std::exit(125);
}

}  // namespace

}  // namespace launcher

int main(int argc, char** argv) {
    using namespace launcher;
    options o = parse(argc, argv);
    report out(o.report);

    std::vector<char*> child_argv;
    for (std::string& a : o.argv) {
        child_argv.push_back(a.data());
    }
    child_argv.push_back(nullptr);
    std::vector<sock_filter> program = filter_program(o);

    int sock[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) {
        fail("socketpair");
    }
    double launched = now();  // the pool's time counts from here
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        if (close(sock[0]) != 0) {
            child_fail("close");
        }
        run_child(o, sock[1], program, child_argv.data());
    }
    if (close(sock[1]) != 0) {
        fail("close");
    }
    out.line("start pid=%d t=%.6f", pid, launched);

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        fail("pidfd_open");
    }
    int listener = receive_listener(sock[0]);
    if (listener >= 0) {
        supervisor watch(o, listener, out, pid, launched);
        char go = 1;
        ssize_t sent;
        do {
            sent = send(sock[0], &go, 1, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) {
            fail("send");
        }
        watch.run(pidfd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFSIGNALED(status)) {
        out.line("end pid=%d t=%.6f signal=%d core=%d", pid, now(), WTERMSIG(status), WCOREDUMP(status) ? 1 : 0);
    } else {
        out.line("end pid=%d t=%.6f exited=%d", pid, now(), WEXITSTATUS(status));
    }
    end_like(status);
}
