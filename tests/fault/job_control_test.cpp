// The command as a background job on a terminal with `stty tostop`: each of
// its lines to the terminal meets job control as any background writer's
// does. The kernel stops the job by SIGTTOU, unless the caller ignores or
// blocks that signal; the watcher's warning is no exception.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fault/fault_fixture.hpp"

namespace fault {
namespace {

// How the job ended, as its session's leader saw it: the leader's exit
// status says so, since the job is its child and not the test's.
constexpr int stopped_by_sigttou = 50;
constexpr int still_running = 60;
constexpr int exited_with_base = 100;  // + the job's exit status
constexpr int killed = 90;

// A pseudo-terminal whose other end the test holds.
class terminal {
public:
    terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        slave_ = name;
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
    ~terminal() {
        if (master_ >= 0) {
            close(master_);
        }
    }
    const std::string& slave() const { return slave_; }

    // What reached the terminal.
    std::string shown() const {
        std::string got;
        int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "fcntl: " << std::strerror(errno);
            return got;
        }
        // EAGAIN once it is drained; EIO once no one has the other end open.
        for (;;) {
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == EAGAIN || errno == EIO) {
                return got;
            } else if (errno != EINTR) {
                ADD_FAILURE() << "read: " << std::strerror(errno);
                return got;
            }
        }
    }

private:
    int master_ = -1;
    std::string slave_;
};

// In the child that test::start makes: it leads a session of its own with
// the terminal as its controlling terminal, set to stop background writers,
// and starts the job in a process group of its own, in the background, with
// the terminal as its standard error. The leader waits for the job to stop
// or end (60 s at most), kills what is left of it, and exits with what it
// saw. The job returns, to be executed.
setup background_job_on(const std::string& slave) {
    return [slave] {
        if (setsid() < 0) {
            setup_failed("setsid");
        }
        int tty = open(slave.c_str(), O_RDWR);
        if (tty < 0) {
            setup_failed("open the terminal");
        }
        termios t{};
        if (tcgetattr(tty, &t) != 0) {
            setup_failed("tcgetattr");
        }
        t.c_lflag |= TOSTOP;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
        if (tcsetattr(tty, TCSANOW, &t) != 0) {
            setup_failed("tcsetattr");
        }
        pid_t job = fork();
        if (job < 0) {
            setup_failed("fork");
        }
        if (job == 0) {
            if (setpgid(0, 0) != 0 || dup2(tty, STDERR_FILENO) < 0) {
                setup_failed("setpgid or dup2");
            }
            close(tty);
            return;
        }
        // Either side may set the group first.
        (void)setpgid(job, job);
        int result = still_running;
        for (int i = 0; i < 6000 && result == still_running; ++i) {
            int status = 0;
            pid_t got = waitpid(job, &status, WNOHANG | WUNTRACED);
            if (got == job && WIFSTOPPED(status)) {
                result = WSTOPSIG(status) == SIGTTOU ? stopped_by_sigttou : killed;
            } else if (got == job && WIFEXITED(status)) {
                result = exited_with_base + WEXITSTATUS(status);
            } else if (got == job) {
                result = killed;
            } else if (got < 0) {
                _exit(126);
            } else {
                usleep(10'000);
            }
        }
        (void)kill(-job, SIGKILL);
        while (waitpid(-job, nullptr, 0) > 0 || errno == EINTR) {
        }
        _exit(result);
    };
}

enum class line { usage, warning };
enum class callers_sigttou { as_default, ignored, blocked };

struct job_case {
    std::string name;
    line what;
    callers_sigttou sigttou;
};

void PrintTo(const job_case& c, std::ostream* os) { *os << c.name; }

class BackgroundJob : public Faults, public testing::WithParamInterface<job_case> {};

TEST_P(BackgroundJob, MeetsJobControlWithEachLine) {
    const job_case& c = GetParam();
    terminal tty;
    ASSERT_FALSE(tty.slave().empty());
    std::vector<std::string> faults;
    if (c.sigttou == callers_sigttou::ignored) {
        faults.emplace_back("--ignore=TTOU");
    } else if (c.sigttou == callers_sigttou::blocked) {
        faults.emplace_back("--block=TTOU");
    }
    std::vector<std::string> argv = {"tarnwick"};
    std::string expected_line = usage;
    int expected_status = 1;
    if (c.what == line::warning) {
        // The watcher's minute is up at once; the pool is ready a while later.
        faults.push_back(pool_ready_after(2000));
        faults.push_back(timed_waits_at_once);
        argv.emplace_back("pw");
        expected_line = "getrandom: " + warning_text;
        expected_status = 0;
    }
    test::launch l = under(faults, argv);
    l.in_child = all_of({without_leak_check(), background_job_on(tty.slave())});
    test::outcome o = test::run(l);
    const std::string shown = tty.shown();
    ASSERT_TRUE(WIFEXITED(o.wait_status)) << o.describe();
    const int result = WEXITSTATUS(o.wait_status);
    ASSERT_NE(result, 126) << "the job could not be set up: " << o.describe();
    ASSERT_NE(result, still_running) << "the job neither stopped nor ended in 60 s: " << describe(calls());
    if (c.sigttou == callers_sigttou::as_default) {
        EXPECT_EQ(result, stopped_by_sigttou) << "the job was not stopped by SIGTTOU; the terminal shows \""
                                              << test::printable(shown) << "\"";
        EXPECT_EQ(shown, "") << "a stopped background job's line reached the terminal";
    } else {
        EXPECT_EQ(result, exited_with_base + expected_status) << o.describe() << describe(calls());
        EXPECT_EQ(shown, expected_line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FaultsInBothBuilds, BackgroundJob,
    testing::Values(job_case{"usageLine", line::usage, callers_sigttou::as_default},
                    job_case{"usageLineSigttouIgnored", line::usage, callers_sigttou::ignored},
                    job_case{"usageLineSigttouBlocked", line::usage, callers_sigttou::blocked},
                    job_case{"warning", line::warning, callers_sigttou::as_default},
                    job_case{"warningSigttouIgnored", line::warning, callers_sigttou::ignored},
                    job_case{"warningSigttouBlocked", line::warning, callers_sigttou::blocked}),
    [](const testing::TestParamInfo<job_case>& info) { return info.param.name; });

}  // namespace
}  // namespace fault
