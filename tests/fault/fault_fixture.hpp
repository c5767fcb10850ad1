// What the fault tests share: the launcher, its report, the trace's checks.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/process.hpp"

namespace fault {

inline const std::string exe = test::program_under_test(TARNWICK_EXE);
inline const std::string launcher = FAULT_LAUNCHER;
inline const std::string too_long = "Error: bcrypt: password length exceeds 72 bytes\n";
inline const std::string usage = "Usage: tarnwick <password>\n";
inline const std::string warning_text = "blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr unsigned grnd_nonblock = 0x1;

// Every random source gone: no system call, no devices.
inline const std::vector<std::string> nothing_random = {"--getrandom-errno=EIO", "--open-errno=ENOENT",
                                                        "--open-prefix=/dev/"};

// Every getrandom answered with `bytes`, as the launcher takes them
// (--random-bytes, in hex): 16 of them are the salt of every hash.
std::string random_bytes(std::string_view bytes);
inline const std::string known_salt = "one salt, 16 B.!";
// "$2a$10$" and the salt encoded: the setting the reference hashes with.
std::string setting_with_salt(std::string_view salt);

// The kernel's pool not ready for `ms` milliseconds from the launch.
std::string pool_ready_after(int ms);
inline const std::string pool_never_ready = "--pool-ready-after=never";
// Every timed wait to an absolute time returns at once: the watcher's minute
// is up while the pool is still not ready.
inline const std::string timed_waits_at_once = "--expire-timed-waits";
// Timed waits end only once the main thread has its bytes and has made its
// next call: the watcher wakes after the read has completed.
inline const std::string timed_waits_after_read = "--expire-timed-waits-after-read";
constexpr int clock_monotonic = 1;
constexpr unsigned timer_abstime = 0x1;

double monotonic_now();

// One line of the launcher's report.
struct call {
    std::string kind;  // start, getrandom, poll, read, open, clone, sleep, wake, release, expire, end
    int pid = 0;
    int tid = 0;          // the thread that made the call
    std::string name;     // clone: clone or clone3; release, expire, wake: the call
    int clock = -1;       // sleep: the clock
    unsigned long len = 0;
    unsigned flags = 0;
    double t = 0;
    std::string action;
    std::string path;
    int fd = -1;          // poll: the first descriptor; read: the descriptor
    std::string device;   // poll, read: random, urandom, other or ?
    long timeout = -2;    // poll: milliseconds, -1 for none
    bool nonblock = false;  // read
    int exited = -1;  // end: the exit status, or -1 when killed
    int signal = 0;   // end: the signal that killed it
    bool core = false;

    bool getrandom() const { return kind == "getrandom"; }
    bool blocking_read() const { return getrandom() && (flags & grnd_nonblock) == 0; }
    // A wait for the pool: a poll for /dev/random alone.
    bool pool_wait() const { return kind == "poll" && device == "random"; }
    bool held() const { return action == "hold"; }
    bool main_thread() const { return tid == pid; }
    // A timed wait to a time on the monotonic clock.
    bool deadline_wait() const { return kind == "sleep" && clock == clock_monotonic && (flags & timer_abstime) != 0; }
};

std::vector<call> parse_report(const std::string& path);

// The getrandom calls the program made, not counting a held call that comes
// back after a signal took it away.
std::vector<call> reads(const std::vector<call>& calls);
// The polls that waited for the pool, likewise.
std::vector<call> pool_waits(const std::vector<call>& calls);

// The lines of one kind.
std::vector<call> all_of_kind(const std::vector<call>& calls, std::string_view kind);

// When a held call was first let run.
std::optional<double> release_time(const std::vector<call>& seen);
std::vector<call> device_opens(const std::vector<call>& calls);
std::size_t count_of(const std::vector<call>& calls, std::string_view kind);
std::string describe(const std::vector<call>& calls);

std::vector<std::string> lines_of(const std::string& text);

// The fatal report's first line: what failed and the system's text for it.
void expect_fatal_first_line(const std::string& line, int error);

// What follows the first line: the executable's build-id, then the frames,
// numbered from 0, each resolvable in its object, the program's own naming
// functions (the reader and main among them), each inside its call.
void expect_trace(const std::vector<std::string>& trace);

// --- what the child sets up before exec -------------------------------------

// A step run in the child between fork and exec. A failing step ends the
// child with 126 and says which, so that a test never blames the program.
using setup = std::function<void()>;

[[noreturn]] void setup_failed(const char* what);
setup all_of(std::vector<setup> steps);
setup limit(int resource, rlim_t value);
// No signal may be queued for the user: a POSIX timer cannot be created.
setup no_queued_signals();
setup working_directory(const std::filesystem::path& dir);

// The user "nobody", or nullopt where there is none.
using test::account;
using test::nobody;
setup become(account who);

// A private mount namespace in which `device` is the file `source`.
setup mounted_over(const std::string& source, const std::string& device);
// Why this process cannot make a mount namespace and bind-mount in it (a
// container may refuse root that), or nullopt where it can.
std::optional<std::string> cannot_mount();

// Appends what one read of `fd` gives to `into`, repeating an interrupted
// read; the number of bytes, 0 at the end of the stream.
std::size_t read_some(int fd, std::string& into);

// Why the launcher cannot see which descriptor a call names, or what path
// or timeout it passes (the command makes itself not dumpable, and such a
// process shows its descriptors and memory to root alone), or nullopt where
// it can. Without that, a poll for the pool runs as it comes and an open is
// never failed.
std::optional<std::string> launcher_cannot_look();

// In the sanitizer build, no leak check at exit: its checker starts a thread
// of its own (clone) and stops the others, which a test of the program's own
// threads must not see. Nothing elsewhere.
setup without_leak_check();

// Starts the executable under the launcher with the faults given.
class Faults : public testing::Test {
protected:
    test::launch under(const std::vector<std::string>& faults, const std::vector<std::string>& argv,
                       const std::string& program = exe) const;
    test::outcome run(const std::vector<std::string>& faults, const std::vector<std::string>& argv,
                      const std::string& program = exe) const;

    std::string report_path() const { return (dir_.path() / "report").string(); }
    std::vector<call> calls() const { return parse_report(report_path()); }

    // Waits for the report to show a line that `wanted` accepts; gives up
    // early once the program has ended without one.
    std::optional<call> wait_for(const std::function<bool(const call&)>& wanted, double seconds) const;

    // At most `seconds`, then killed with `hung` set: a hang fails, not hangs.
    test::outcome run_within(const test::launch& l, double seconds, bool& hung) const;

    // Waits for the report to show a call held in the kernel: a wait for the
    // pool, or a read.
    std::optional<call> wait_for_hold(double seconds) const;

    // How the program itself ended, as the launcher saw it.
    std::optional<call> program_end() const;

    // Lets `who` write the report, for a launcher that runs as that user.
    void share_report_with(account who) const;

    // The launcher with the faults given, run by `who`, the report shared
    // with them. The build tree may lie under a folder that only root can
    // enter (/root, in a fresh clone there): they run copies of the launcher
    // and the executable from the report's folder.
    test::launch under_as(account who, const std::vector<std::string>& faults, const std::vector<std::string>& argv) const;

    // A set-user-ID copy of the executable owned by another user, so that it
    // runs in secure mode; nullopt with the reason in `why` where it cannot be.
    std::optional<std::string> secure_copy(std::string& why);

private:
    test::scratch_dir dir_;
    std::optional<test::scratch_dir> copies_;
};

}  // namespace fault
