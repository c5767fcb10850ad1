// The real executable meeting faults that the kernel makes: a failing or
// missing getrandom, missing or counterfeit random devices, reads held in the
// kernel past the warning, timers that cannot be had, tight limits, signals
// that would dump core, and standard streams whose reader has gone.
// fault_launcher makes the faults and reports each call, so that reads can be
// counted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/full_pipe.hpp"
#include "tests/support/hash_checks.hpp"
#include "tests/support/process.hpp"

namespace {

const std::string exe = test::program_under_test(TARNWICK_EXE);
const std::string launcher = FAULT_LAUNCHER;
const std::string too_long = "Error: bcrypt: password length exceeds 72 bytes\n";
const std::string usage = "Usage: tarnwick <password>\n";
const std::string warning_text = "blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr unsigned grnd_nonblock = 0x1;

// Every random source gone: no system call, no devices.
const std::vector<std::string> nothing_random = {"--getrandom-errno=EIO", "--open-errno=ENOENT", "--open-prefix=/dev/"};

double monotonic_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        throw std::runtime_error("clock_gettime failed");
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One line of the launcher's report.
struct call {
    std::string kind;  // start, getrandom, release, open, end
    int pid = 0;
    unsigned long len = 0;
    unsigned flags = 0;
    double t = 0;
    std::string action;
    std::string path;
    int exited = -1;  // end: the exit status, or -1 when killed
    int signal = 0;   // end: the signal that killed it
    bool core = false;

    bool blocking_read() const { return kind == "getrandom" && (flags & grnd_nonblock) == 0; }
};

std::vector<call> parse_report(const std::string& path) {
    std::ifstream in(path);
    std::vector<call> calls;
    std::string line;
    while (std::getline(in, line)) {
        call c;
        std::istringstream words(line);
        words >> c.kind;
        std::string word;
        while (words >> word) {
            auto eq = word.find('=');
            std::string key = word.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            if (key == "pid") {
                c.pid = std::stoi(value);
            } else if (key == "len") {
                c.len = std::stoul(value);
            } else if (key == "flags") {
                c.flags = static_cast<unsigned>(std::stoul(value, nullptr, 0));
            } else if (key == "t") {
                c.t = std::stod(value);
            } else if (key == "action") {
                c.action = value;
            } else if (key == "exited") {
                c.exited = std::stoi(value);
            } else if (key == "signal") {
                c.signal = std::stoi(value);
            } else if (key == "core") {
                c.core = value == "1";
            } else if (key == "path") {
                std::string rest;
                std::getline(words, rest);
                c.path = value + rest;
            }
        }
        calls.push_back(c);
    }
    return calls;
}

// Reads the program asked for: blocking getrandom calls, not counting a held
// call that comes back after a signal took it away.
std::vector<call> reads(const std::vector<call>& calls) {
    std::vector<call> r;
    for (const call& c : calls) {
        if (c.blocking_read() && c.action != "resume") {
            r.push_back(c);
        }
    }
    return r;
}

// When a held read was let run.
std::optional<double> release_time(const std::vector<call>& seen) {
    for (const call& c : seen) {
        if (c.kind == "release") {
            return c.t;
        }
    }
    return std::nullopt;
}

std::vector<call> device_opens(const std::vector<call>& calls) {
    std::vector<call> r;
    for (const call& c : calls) {
        if (c.kind == "open" && c.path.starts_with("/dev/")) {
            r.push_back(c);
        }
    }
    return r;
}

std::string describe(const std::vector<call>& calls) {
    std::string s;
    for (const call& c : calls) {
        if (c.kind == "end") {
            s += "end t=" + std::to_string(c.t) +
                 (c.exited >= 0 ? " exited=" + std::to_string(c.exited)
                                : " signal=" + std::to_string(c.signal) + (c.core ? " core" : "")) +
                 "\n";
            continue;
        }
        s += c.kind + " len=" + std::to_string(c.len) + " flags=" + std::to_string(c.flags) + " t=" +
             std::to_string(c.t) + " action=" + c.action + (c.path.empty() ? "" : " path=" + c.path) + "\n";
    }
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// The fatal report's first line: what failed and the system's text for it.
void expect_fatal_first_line(const std::string& line, int error) {
    EXPECT_TRUE(line.starts_with("fatal error: ")) << line;
    EXPECT_NE(line.find("failed to read random data"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(std::strerror(error))) << line << "\nshould end with: " << std::strerror(error);
}

// One line of the trace: "    #N 0xOFFSET" and, for a frame outside the
// program, " OBJECT".
struct frame {
    unsigned long number;
    std::string offset;  // with its 0x
    std::string object;  // empty for the program itself
};

std::optional<frame> parse_frame(const std::string& line) {
    constexpr std::string_view lead = "    #";
    if (!line.starts_with(lead)) {
        return std::nullopt;
    }
    std::size_t digits_end = line.find_first_not_of("0123456789", lead.size());
    if (digits_end == lead.size() || digits_end == std::string::npos || line.compare(digits_end, 3, " 0x") != 0) {
        return std::nullopt;
    }
    std::size_t hex_start = digits_end + 3;
    std::size_t hex_end = line.find_first_not_of("0123456789abcdef", hex_start);
    if (hex_end == hex_start) {
        return std::nullopt;
    }
    frame f{.number = std::stoul(line.substr(lead.size(), digits_end - lead.size())),
            .offset = line.substr(digits_end + 1, (hex_end == std::string::npos ? line.size() : hex_end) - digits_end - 1),
            .object = ""};
    if (hex_end != std::string::npos) {
        if (line[hex_end] != ' ' || hex_end + 1 == line.size()) {
            return std::nullopt;
        }
        f.object = line.substr(hex_end + 1);
    }
    return f;
}

// The GNU build-id of the executable, as readelf reads it from the file.
const std::string& exe_build_id() {
    static const std::string id = [] {
        test::outcome o = test::run({.path = "/usr/bin/readelf", .argv = {"readelf", "-n", exe}, .in_child = {}});
        const std::string key = "Build ID: ";
        std::size_t at = o.out.find(key);
        if (!o.exited_with(0) || at == std::string::npos) {
            throw std::runtime_error("readelf -n " + exe + " shows no build-id: " + o.describe());
        }
        at += key.size();
        std::string hex = o.out.substr(at, o.out.find('\n', at) - at);
        if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            throw std::runtime_error("readelf -n " + exe + " shows a build-id that is no hex: " + hex);
        }
        return hex;
    }();
    return id;
}

// The executable's function symbols by address, as nm lists them.
const std::map<unsigned long, std::string>& exe_functions() {
    static const std::map<unsigned long, std::string> functions = [] {
        test::outcome o = test::run({.path = "/usr/bin/nm", .argv = {"nm", "--defined-only", exe}, .in_child = {}});
        if (!o.exited_with(0)) {
            throw std::runtime_error("nm " + exe + ": " + o.describe());
        }
        std::map<unsigned long, std::string> by_address;
        for (const std::string& line : lines_of(o.out)) {
            std::istringstream words(line);
            std::string address;
            std::string type;
            std::string name;
            if (words >> address >> type >> name && (type == "t" || type == "T" || type == "W" || type == "w")) {
                by_address.emplace(std::stoul(address, nullptr, 16), name);
            }
        }
        return by_address;
    }();
    return functions;
}

// The instruction of the executable that holds the byte at `offset`: its
// address and its text as objdump disassembles it from the function's start
// (past the offset by more than the longest instruction, so that it is whole).
struct instruction {
    unsigned long address;
    std::string text;
};

std::optional<instruction> instruction_holding(unsigned long offset) {
    const auto& functions = exe_functions();
    auto after = functions.upper_bound(offset);
    if (after == functions.begin()) {
        return std::nullopt;
    }
    unsigned long start = std::prev(after)->first;
    auto hex = [](unsigned long v) {
        std::ostringstream h;
        h << "0x" << std::hex << v;
        return h.str();
    };
    test::outcome o = test::run({.path = "/usr/bin/objdump",
                                 .argv = {"objdump", "-d", "--no-show-raw-insn", "--start-address=" + hex(start),
                                          "--stop-address=" + hex(offset + 16), exe},
                                 .in_child = {}});
    if (!o.exited_with(0)) {
        return std::nullopt;
    }
    std::optional<instruction> last;
    for (const std::string& line : lines_of(o.out)) {
        // "    d9c2:\tcall   d8a0 <backtrace>"
        std::size_t colon = line.find(":\t");
        std::size_t first = line.find_first_not_of(' ');
        if (colon == std::string::npos || first == std::string::npos || first >= colon ||
            line.find_first_not_of("0123456789abcdef", first) != colon) {
            continue;
        }
        unsigned long address = std::stoul(line.substr(first, colon - first), nullptr, 16);
        if (address > offset) {
            break;
        }
        last = instruction{.address = address, .text = line.substr(colon + 2)};
    }
    return last;
}

// A call instruction, on the architectures the suite runs on.
bool is_call(const std::string& text) {
    std::istringstream words(text);
    std::string mnemonic;
    // Prefixes come first: "addr32 call", "notrack call", "bnd call".
    while (words >> mnemonic && (mnemonic == "addr32" || mnemonic == "notrack" || mnemonic == "bnd" ||
                                 mnemonic == "data16")) {
    }
    return mnemonic == "call" || mnemonic == "callq" || mnemonic == "calll" || mnemonic == "bl" ||
           mnemonic == "blr" || mnemonic == "blx";
}

// What follows the first line: the executable's build-id, so that a trace
// can be matched to its debug file, then the frames, numbered from 0, each
// resolvable in its object. The program's own frames must name functions,
// among them the reader and main.
void expect_trace(const std::vector<std::string>& trace) {
    ASSERT_FALSE(trace.empty()) << "no trace";
    ASSERT_TRUE(trace[0].starts_with("    build-id ")) << "no build-id line: " << trace[0];
    EXPECT_EQ(trace[0], "    build-id " + exe_build_id());
    std::vector<std::string> frames(trace.begin() + 1, trace.end());
    ASSERT_FALSE(frames.empty()) << "no frame of the trace";
    std::vector<std::string> own_offsets;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::optional<frame> f = parse_frame(frames[i]);
        ASSERT_TRUE(f) << "not a frame: " << frames[i];
        EXPECT_EQ(f->number, i) << frames[i];
        if (f->object.empty()) {
            own_offsets.push_back(f->offset);
        }
    }
    ASSERT_FALSE(own_offsets.empty()) << "no frame lies in the program itself";
    test::launch resolve{.path = "/usr/bin/addr2line", .argv = {"addr2line", "-f", "-C", "-e", exe}, .in_child = {}};
    resolve.argv.insert(resolve.argv.end(), own_offsets.begin(), own_offsets.end());
    test::outcome o = test::run(resolve);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    std::vector<std::string> out = lines_of(o.out);
    ASSERT_EQ(out.size(), 2 * own_offsets.size()) << o.out;
    bool reader = false;
    bool entry = false;
    for (std::size_t i = 0; i < own_offsets.size(); ++i) {
        const std::string& function = out[2 * i];
        EXPECT_NE(function, "??") << own_offsets[i] << " resolves to no function";
        reader = reader || function.starts_with("platform::random::fill(");
        entry = entry || function == "main";
    }
    EXPECT_TRUE(reader) << "no frame resolves to the random reader:\n" << o.out;
    EXPECT_TRUE(entry) << "no frame resolves to main:\n" << o.out;
    // Each frame's offset lies inside the call that made it, not at the
    // return address after it, which may belong to the next line of source
    // or to another function altogether.
    for (const std::string& offset : own_offsets) {
        unsigned long at = std::stoul(offset, nullptr, 16);
        std::optional<instruction> holding = instruction_holding(at);
        ASSERT_TRUE(holding) << "no instruction holds " << offset;
        EXPECT_TRUE(is_call(holding->text) && holding->address < at)
            << offset << " lies in \"" << holding->text << "\" at 0x" << std::hex << holding->address;
    }
}

// --- what the child sets up before exec -------------------------------------

// A step run in the child between fork and exec. A failing step ends the
// child with 126 and says which, so that a test never blames the program.
using setup = std::function<void()>;

[[noreturn]] void setup_failed(const char* what) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "test setup: %s: %s\n", what, std::strerror(errno));
    if (n > 0 && write(STDERR_FILENO, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)) < 0) {
        // Nothing more to tell.
    }
    _exit(126);
}

setup all_of(std::vector<setup> steps) {
    return [steps = std::move(steps)] {
        for (const setup& step : steps) {
            if (step) {
                step();
            }
        }
    };
}

setup limit(int resource, rlim_t value) {
    return [resource, value] {
        rlimit r{.rlim_cur = value, .rlim_max = value};
        if (setrlimit(resource, &r) != 0) {
            setup_failed("setrlimit");
        }
    };
}

// No signal may be queued for the user: a POSIX timer cannot be created.
const setup no_queued_signals = limit(RLIMIT_SIGPENDING, 0);

setup working_directory(const std::filesystem::path& dir) {
    return [path = dir.string()] {
        if (chdir(path.c_str()) != 0) {
            setup_failed("chdir");
        }
    };
}

// The user "nobody", or nullopt where there is none.
struct account {
    uid_t uid;
    gid_t gid;
};
std::optional<account> nobody() {
    const passwd* p = getpwnam("nobody");
    if (p == nullptr || p->pw_uid == 0) {
        return std::nullopt;
    }
    return account{.uid = p->pw_uid, .gid = p->pw_gid};
}

setup become(account who) {
    return [who] {
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) {
            setup_failed("become nobody");
        }
    };
}

// A private mount namespace in which `device` is the file `source`.
setup mounted_over(const std::string& source, const std::string& device) {
    return [source, device] {
        if (unshare(CLONE_NEWNS) != 0) {
            setup_failed("unshare(CLONE_NEWNS)");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            setup_failed("mount --make-rprivate /");
        }
        if (mount(source.c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            setup_failed("mount --bind");
        }
    };
}

// Why this process cannot make a mount namespace and bind-mount in it (a
// container may refuse root that), or nullopt where it can.
std::optional<std::string> cannot_mount() {
    test::outcome o = test::run(
        {.path = "/bin/true", .argv = {"true"}, .in_child = mounted_over("/dev/zero", "/dev/urandom")});
    if (o.exited_with(0)) {
        return std::nullopt;
    }
    return o.err.empty() ? o.describe() : o.err;
}

// Appends what one read of `fd` gives to `into`, repeating an interrupted
// read; the number of bytes, 0 at the end of the stream.
std::size_t read_some(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("read: " + std::string(std::strerror(errno)));
        }
        into.append(buf, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
}

// Starts the executable under the launcher with the faults given.
class Faults : public testing::Test {
protected:
    test::launch under(const std::vector<std::string>& faults, const std::vector<std::string>& argv,
                       const std::string& program = exe) {
        test::launch l{.path = launcher, .argv = {"fault_launcher", "--report=" + report_path()}, .in_child = {}};
        l.argv.insert(l.argv.end(), faults.begin(), faults.end());
        l.argv.push_back("--");
        l.argv.push_back(program);
        l.argv.insert(l.argv.end(), argv.begin(), argv.end());
        return l;
    }

    test::outcome run(const std::vector<std::string>& faults, const std::vector<std::string>& argv,
                      const std::string& program = exe) {
        return test::run(under(faults, argv, program));
    }

    std::string report_path() const { return (dir_.path() / "report").string(); }
    std::vector<call> calls() const { return parse_report(report_path()); }

    // Waits for the report to show a line that `wanted` accepts; gives up
    // early once the program has ended without one.
    std::optional<call> wait_for(const std::function<bool(const call&)>& wanted, double seconds) const {
        double until = monotonic_now() + seconds;
        while (monotonic_now() < until) {
            for (const call& c : calls()) {
                if (wanted(c)) {
                    return c;
                }
                if (c.kind == "end") {
                    return std::nullopt;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // Runs to the end, or for at most `seconds`: a program still running then
    // is killed and `hung` says so, so that a test of a hang fails instead of
    // hanging.
    test::outcome run_within(const test::launch& l, double seconds, bool& hung) {
        test::running child = test::start(l);
        hung = !wait_for([](const call& c) { return c.kind == "end"; }, seconds);
        if (hung) {
            for (const call& c : calls()) {
                if (c.kind == "start") {
                    kill(c.pid, SIGKILL);
                }
            }
        }
        return test::finish(child);
    }

    // Waits for the report to show a read held in the kernel.
    std::optional<call> wait_for_hold(double seconds) const {
        return wait_for([](const call& c) { return c.blocking_read() && c.action == "hold"; }, seconds);
    }

    // How the program itself ended, as the launcher saw it.
    std::optional<call> program_end() const {
        for (const call& c : calls()) {
            if (c.kind == "end") {
                return c;
            }
        }
        return std::nullopt;
    }

    // Lets `who` write the report, for a launcher that runs as that user.
    void share_report_with(account who) const {
        if (chown(dir_.path().c_str(), who.uid, who.gid) != 0) {
            throw std::runtime_error("chown: " + std::string(std::strerror(errno)));
        }
    }

    // A set-user-ID copy of the executable owned by another user, so that it
    // runs in secure mode; nullopt with the reason in `why` where it cannot be.
    std::optional<std::string> secure_copy(std::string& why) {
        if (geteuid() != 0) {
            why = "making a set-user-ID program owned by another user needs root";
            return std::nullopt;
        }
        std::optional<account> other = nobody();
        if (!other) {
            why = "no user \"nobody\" to own the set-user-ID copy";
            return std::nullopt;
        }
        // A file system mounted nosuid would run the copy as ourselves.
        std::string parent;
        for (const std::string& candidate : {testing::TempDir(), std::filesystem::path(exe).parent_path().string()}) {
            struct statvfs fs {};
            if (statvfs(candidate.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) == 0) {
                parent = candidate;
                break;
            }
        }
        if (parent.empty()) {
            why = testing::TempDir() + " and the build folder are both on file systems mounted nosuid";
            return std::nullopt;
        }
        copies_.emplace(parent);
        std::string copy = (copies_->path() / "tarnwick").string();
        std::filesystem::copy_file(exe, copy);
        // chown clears the set-user-ID bit: set it afterwards.
        if (chown(copy.c_str(), other->uid, other->gid) != 0 || chmod(copy.c_str(), 04755) != 0) {
            throw std::runtime_error("chown/chmod: " + std::string(std::strerror(errno)));
        }
        return copy;
    }

private:
    test::scratch_dir dir_;
    std::optional<test::scratch_dir> copies_;
};

// --- the random source fails ---------------------------------------------

struct failure_case {
    std::string name;
    std::vector<std::string> faults;
    int error;  // whose text ends the report's first line
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class RandomSourceFails : public Faults, public testing::WithParamInterface<failure_case> {};

TEST_P(RandomSourceFails, ReportsWithATraceAndExitsTwo) {
    test::outcome o = run(GetParam().faults, {"tarnwick", "hunter2"});
    EXPECT_TRUE(o.exited_with(2)) << o.describe();
    EXPECT_EQ(o.out, "");
    ASSERT_TRUE(o.err.ends_with("\n")) << o.describe();
    std::vector<std::string> lines = lines_of(o.err);
    ASSERT_FALSE(lines.empty());
    expect_fatal_first_line(lines[0], GetParam().error);
    expect_trace(std::vector<std::string>(lines.begin() + 1, lines.end()));
    // A failure is no reason to ask again.
    EXPECT_EQ(reads(calls()).size(), 1U) << describe(calls());
}

TEST_P(RandomSourceFails, InSecureModeReportsTheFirstLineOnly) {
    std::string why;
    std::optional<std::string> copy = secure_copy(why);
    if (!copy) {
        GTEST_SKIP() << why;
    }
    test::outcome o = run(GetParam().faults, {"tarnwick", "hunter2"}, *copy);
    EXPECT_TRUE(o.exited_with(2)) << o.describe();
    EXPECT_EQ(o.out, "");
    std::vector<std::string> lines = lines_of(o.err);
    ASSERT_EQ(lines.size(), 1U) << o.describe();
    EXPECT_TRUE(o.err.ends_with("\n")) << o.describe();
    expect_fatal_first_line(lines[0], GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RandomSourceFails,
    testing::Values(failure_case{"getrandomEIO", {"--getrandom-errno=EIO"}, EIO},
                    failure_case{"getrandomEPERM", {"--getrandom-errno=EPERM"}, EPERM},
                    failure_case{"getrandomEFAULT", {"--getrandom-errno=EFAULT"}, EFAULT},
                    failure_case{"noSyscallNoDevices",
                                 {"--getrandom-errno=ENOSYS", "--open-errno=ENOENT", "--open-prefix=/dev/"},
                                 ENOENT},
                    failure_case{"noSyscallDevicesDenied",
                                 {"--getrandom-errno=ENOSYS", "--open-errno=EACCES", "--open-prefix=/dev/"},
                                 EACCES},
                    failure_case{"noSyscallNoUrandom",
                                 {"--getrandom-errno=ENOSYS", "--open-errno=ENOENT", "--open-prefix=/dev/urandom"},
                                 ENOENT}),
    [](const testing::TestParamInfo<failure_case>& info) { return info.param.name; });

// --- the system call is missing ------------------------------------------

TEST_F(Faults, WithoutTheSystemCallTheDeviceServes) {
    const std::string password = "correct horse battery staple";
    test::outcome o = run({"--getrandom-errno=ENOSYS"}, {"tarnwick", password});
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<std::string> opened;
    for (const call& c : device_opens(calls())) {
        opened.push_back(c.path);
    }
    // The pool's readiness is waited for on /dev/random, the bytes come from
    // /dev/urandom.
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/random", "/dev/urandom"})) << describe(calls());
}

// --- a password over the limit touches no random source --------------------

struct too_long_case {
    std::string name;
    std::vector<std::string> faults;
    std::string password;
};

void PrintTo(const too_long_case& c, std::ostream* os) { *os << c.name; }

class TooLongPassword : public Faults, public testing::WithParamInterface<too_long_case> {};

TEST_P(TooLongPassword, GivesTheErrorLineWithoutReading) {
    test::outcome o = run(GetParam().faults, {"tarnwick", GetParam().password});
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    EXPECT_EQ(o.err, too_long);
    EXPECT_EQ(o.out, "");
    std::vector<call> seen = calls();
    EXPECT_TRUE(reads(seen).empty()) << describe(seen);
    EXPECT_TRUE(device_opens(seen).empty()) << describe(seen);
}

std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TooLongPassword,
    testing::Values(too_long_case{"bytes73NothingRandom", nothing_random, std::string(73, 'a')},
                    too_long_case{"twoByteChars74NothingRandom", nothing_random, repeat("\xc3\xa9", 37)},
                    too_long_case{"bytes73NoSyscallNoDevices",
                                  {"--getrandom-errno=ENOSYS", "--open-errno=ENOENT", "--open-prefix=/dev/"},
                                  std::string(73, 'a')},
                    // A read would be held past the warning: the line comes at once.
                    too_long_case{"bytes73SourceBlocks", {"--hold=65000"}, std::string(73, 'a')}),
    [](const testing::TestParamInfo<too_long_case>& info) { return info.param.name; });

// --- how often the source is read ------------------------------------------

struct read_count_case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::size_t reads;
};

void PrintTo(const read_count_case& c, std::ostream* os) { *os << c.name; }

class ReadCount : public Faults, public testing::WithParamInterface<read_count_case> {};

TEST_P(ReadCount, OneBlockingReadOfSixteenBytesPerHash) {
    test::outcome o = run({}, GetParam().argv);
    EXPECT_TRUE(o.exited_with(GetParam().status)) << o.describe();
    std::vector<call> seen = calls();
    std::vector<call> r = reads(seen);
    ASSERT_EQ(r.size(), GetParam().reads) << describe(seen);
    for (const call& c : r) {
        EXPECT_EQ(c.len, 16U) << describe(seen);
        EXPECT_EQ(c.flags, 0U) << describe(seen);
    }
    EXPECT_TRUE(device_opens(seen).empty()) << describe(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadCount,
    testing::Values(read_count_case{"hash", {"tarnwick", "hunter2"}, 0, 1},
                    read_count_case{"emptyPassword", {"tarnwick", ""}, 0, 1},
                    read_count_case{"bytes72", {"tarnwick", std::string(72, 'z')}, 0, 1},
                    read_count_case{"furtherArguments", {"tarnwick", "one", "two", "three"}, 0, 1},
                    read_count_case{"usage", {"tarnwick"}, 1, 0},
                    read_count_case{"usageEmptyVector", {}, 1, 0},
                    read_count_case{"tooLong", {"tarnwick", std::string(73, 'z')}, 1, 0}),
    [](const testing::TestParamInfo<read_count_case>& info) { return info.param.name; });

// --- a read held in the kernel ---------------------------------------------

TEST_F(Faults, AReadHeldAFewSecondsGivesNoWarning) {
    const std::string password = "hunter2";
    test::outcome o = run({"--hold=3000"}, {"tarnwick", password});
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<call> seen = calls();
    ASSERT_EQ(reads(seen).size(), 1U) << describe(seen);
    EXPECT_EQ(reads(seen)[0].action, "hold") << describe(seen);
    // No timer signal interrupted the held read.
    for (const call& c : seen) {
        EXPECT_NE(c.action, "resume") << describe(seen);
    }
}

// How the warning's timer is to be had: faults beside the hold (how SIGALRM
// is inherited, timer calls that fail) and limits set before exec.
struct timer_case {
    std::string name;
    std::vector<std::string> faults;
    setup limits;
};

void PrintTo(const timer_case& c, std::ostream* os) { *os << c.name; }

std::string timer_case_name(const testing::TestParamInfo<timer_case>& info) { return info.param.name; }

// timer_settime failing as the C library makes it: 32-bit targets have a twin
// with 64-bit times, which the library calls first.
const std::vector<std::string> timer_settime_eperm = {
    "--fail=timer_settime:EPERM",
#ifdef SYS_timer_settime64
    "--fail=timer_settime64:EPERM",
#endif
};

// A POSIX timer that cannot be had: the interval timer stands in.
const timer_case posix_timer_fails{"noPosixTimer", {"--fail=timer_create:EPERM"}, {}};
const timer_case no_queued_signals_case{"noQueuedSignals", {}, no_queued_signals};

// Only the timer's own signal warns: a SIGALRM sent by someone else while the
// read waits never does, whichever timer is in use. It is the sender's and
// the caller's: ignored, it is dropped and the run goes on; under the default
// action it ends the run, at once.
struct stray_case {
    timer_case timer;
    bool ends_the_run;
};

void PrintTo(const stray_case& c, std::ostream* os) { *os << c.timer.name; }

class StrayAlarm : public Faults, public testing::WithParamInterface<stray_case> {};

TEST_P(StrayAlarm, DuringTheReadGivesNoWarning) {
    const std::string password = "hunter2";
    std::vector<std::string> faults = {"--hold=3000"};
    faults.insert(faults.end(), GetParam().timer.faults.begin(), GetParam().timer.faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.in_child = GetParam().timer.limits;
    test::running child = test::start(l);
    std::optional<call> held = wait_for_hold(30);
    bool sent = held && kill(held->pid, SIGALRM) == 0;
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls()) << o.describe();
    ASSERT_TRUE(sent) << std::strerror(errno);
    if (GetParam().ends_the_run) {
        EXPECT_TRUE(o.killed_by(SIGALRM)) << o.describe();
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        std::optional<call> end = program_end();
        ASSERT_TRUE(end) << describe(calls());
        EXPECT_LT(end->t - held->t, 2.5) << "it waited for the read: " << describe(calls());
        return;
    }
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<call> seen = calls();
    EXPECT_EQ(reads(seen).size(), 1U) << describe(seen);
    // The signal did reach the read: it took the call away once.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const call& c) { return c.action == "resume"; }))
        << describe(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StrayAlarm,
    testing::Values(stray_case{{"posixTimerIgnored", {"--ignore=ALRM"}, {}}, false},
                    stray_case{{"noPosixTimerIgnored", {"--fail=timer_create:EPERM", "--ignore=ALRM"}, {}}, false},
                    stray_case{{"noQueuedSignalsIgnored", {"--ignore=ALRM"}, no_queued_signals}, false},
                    stray_case{{"posixTimerDefault", {}, {}}, true},
                    stray_case{{"noPosixTimerDefault", {"--fail=timer_create:EPERM"}, {}}, true}),
    [](const testing::TestParamInfo<stray_case>& info) { return info.param.timer.name; });

// Whether `signal` is pending for the process, as /proc shows it.
bool pending_in(pid_t pid, int signal) {
    std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    bool pending = false;
    for (std::string_view field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        std::size_t at = status.find(field);
        if (at != std::string::npos) {
            unsigned long long mask = std::stoull(status.substr(at + field.size(), 16), nullptr, 16);
            pending = pending || ((mask >> (signal - 1)) & 1U) != 0;
        }
    }
    return pending;
}

// --- the caller's own SIGALRM ----------------------------------------------

// A caller's ITIMER_REAL (alarm(2) before exec: a watchdog) that runs out
// while the read waits is the caller's signal, not the warning's: the
// disposition and mask the caller gave decide. Where the POSIX timer warns,
// the caller's timer runs on and a default action ends the run at once;
// where the interval timer stands in, the caller's is given back after the
// read, ran out by then, and fires under the caller's state.
enum class alarm_outcome { ends_during_the_read, ends_after_the_read, hashes };

struct callers_alarm_case {
    std::string name;
    std::vector<std::string> faults;  // the timer to be had, and how SIGALRM is inherited
    alarm_outcome outcome;
    bool pending_after;  // SIGALRM pending while the hash is written
};

void PrintTo(const callers_alarm_case& c, std::ostream* os) { *os << c.name; }

class CallersAlarm : public Faults, public testing::WithParamInterface<callers_alarm_case> {};

TEST_P(CallersAlarm, KeepsItsMeaning) {
    const callers_alarm_case& c = GetParam();
    const std::string password = "watched";
    std::vector<std::string> faults = {"--hold=3000", "--alarm=1000"};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    test::full_pipe out;
    test::launch l = under(faults, {"tarnwick", password});
    l.capture_out = false;
    l.in_child = out.as_stdout();
    test::running child = test::start(l);
    out.started();
    std::optional<call> read = wait_for([](const call& k) { return k.blocking_read(); }, 30);
    bool writing = read && test::wait_until_in(read->pid, {SYS_write});
    bool pending = writing && pending_in(read->pid, SIGALRM);
    std::string hash = out.drain();
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(read) << describe(seen) << o.describe();
    EXPECT_EQ(o.err, "") << "no warning: the read waited three seconds";
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(seen);
    std::optional<double> released = release_time(seen);
    switch (c.outcome) {
    case alarm_outcome::ends_during_the_read:
        EXPECT_TRUE(o.killed_by(SIGALRM)) << o.describe();
        EXPECT_EQ(hash, "");
        EXPECT_LT(end->t - read->t, 2.5) << "it waited for the read: " << describe(seen);
        break;
    case alarm_outcome::ends_after_the_read:
        EXPECT_TRUE(o.killed_by(SIGALRM)) << o.describe();
        EXPECT_EQ(hash, "");
        ASSERT_TRUE(released) << describe(seen);
        EXPECT_GE(end->t, *released) << describe(seen);
        break;
    case alarm_outcome::hashes:
        ASSERT_TRUE(o.exited_with(0)) << o.describe();
        test::expect_hash_of(password, hash);
        EXPECT_TRUE(writing) << "never sat in write: " << describe(seen);
        EXPECT_EQ(pending, c.pending_after) << (c.pending_after ? "the caller's SIGALRM was swallowed"
                                                                 : "a SIGALRM is pending");
        break;
    }
}

const std::string no_posix_timer = "--fail=timer_create:EPERM";

INSTANTIATE_TEST_SUITE_P(
    Faults, CallersAlarm,
    testing::Values(
        callers_alarm_case{"posixTimerDefault", {}, alarm_outcome::ends_during_the_read, false},
        callers_alarm_case{"posixTimerIgnored", {"--ignore=ALRM"}, alarm_outcome::hashes, false},
        callers_alarm_case{"posixTimerBlocked", {"--block=ALRM"}, alarm_outcome::hashes, true},
        callers_alarm_case{"intervalTimerDefault", {no_posix_timer}, alarm_outcome::ends_after_the_read, false},
        callers_alarm_case{"intervalTimerIgnored", {no_posix_timer, "--ignore=ALRM"}, alarm_outcome::hashes, false},
        callers_alarm_case{"intervalTimerBlocked", {no_posix_timer, "--block=ALRM"}, alarm_outcome::hashes, true}),
    [](const testing::TestParamInfo<callers_alarm_case>& info) { return info.param.name; });

TEST_F(Faults, WhileTheReadIsHeldTheProcessTableNoLongerShowsThePassword) {
    const std::string password = "s3cret-for-the-process-table";
    test::running child = test::start(under({"--hold=3000"}, {"tarnwick", password}));
    std::optional<call> held = wait_for_hold(30);
    std::string cmdline;
    if (held) {
        cmdline = test::read_file("/proc/" + std::to_string(held->pid) + "/cmdline");
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls());
    EXPECT_TRUE(cmdline.starts_with(std::string("tarnwick\0", 9))) << test::printable(cmdline);
    EXPECT_EQ(cmdline.find(password), std::string::npos) << test::printable(cmdline);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << test::printable(cmdline);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
}

// A run whose read is held 65 s: standard error read as it came, and when its
// first line did.
struct held_run {
    test::outcome outcome;
    double first_line_at = 0;  // 0 when there was none
    std::vector<call> seen;
};

class HeldReads : public Faults, public testing::WithParamInterface<timer_case> {
protected:
    held_run hold_past_the_warning(const std::string& password) {
        std::vector<std::string> faults = {"--hold=65000"};
        faults.insert(faults.end(), GetParam().faults.begin(), GetParam().faults.end());
        test::launch l = under(faults, {"tarnwick", password});
        l.in_child = GetParam().limits;
        test::running child = test::start(l);

        // Read standard error as it comes, up to the first line.
        std::string early;
        double first_line_at = 0;
        double give_up = monotonic_now() + 120;
        while (early.find('\n') == std::string::npos && monotonic_now() < give_up) {
            pollfd p{.fd = child.err, .events = POLLIN, .revents = 0};
            int n = poll(&p, 1, 1000);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
            }
            if (n == 0) {
                continue;
            }
            if (read_some(child.err, early) == 0) {
                break;
            }
            first_line_at = monotonic_now();
        }
        held_run r{.outcome = test::finish(child), .first_line_at = first_line_at, .seen = calls()};
        r.outcome.err = early + r.outcome.err;
        return r;
    }
};

class HeldPastTheWarning : public HeldReads {};

// The timer runs beside the read: its line comes at 60 seconds while the read
// is still held, and the hash follows once the read is let go at 65. Where no
// POSIX timer can be had, the interval timer gives the same line.
TEST_P(HeldPastTheWarning, WarnsOnceWhileHeldThenHashes) {
    const std::string password = "patience";
    held_run run = hold_past_the_warning(password);
    const test::outcome& o = run.outcome;

    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    std::vector<std::string> lines = lines_of(o.err);
    ASSERT_EQ(lines.size(), 1U) << o.describe();
    EXPECT_TRUE(o.err.ends_with(": " + warning_text)) << o.describe();
    EXPECT_LE(o.err.size() - warning_text.size(), 20U) << "a long prefix: " << o.describe();

    std::vector<call> r = reads(run.seen);
    ASSERT_EQ(r.size(), 1U) << describe(run.seen);
    std::optional<double> released = release_time(run.seen);
    ASSERT_TRUE(released) << describe(run.seen);
    double since_read = run.first_line_at - r[0].t;
    EXPECT_GE(since_read, 59.0) << "the warning came early, " << since_read << " s into the read";
    EXPECT_LT(run.first_line_at, *released) << "the warning came after the read was let go, at "
                                            << *released - r[0].t << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeldPastTheWarning,
    testing::Values(timer_case{"alarmDefault", {}, {}}, timer_case{"alarmInheritedIgnored", {"--ignore=ALRM"}, {}},
                    timer_case{"alarmInheritedBlocked", {"--block=ALRM"}, {}}, no_queued_signals_case,
                    posix_timer_fails, timer_case{"posixTimerCannotBeArmed", timer_settime_eperm, {}}),
    timer_case_name);

class HeldWithoutATimer : public HeldReads {};

// No timer at all: the read waits its 65 s undisturbed and the hash follows,
// with nothing on standard error.
TEST_P(HeldWithoutATimer, HashesWithoutAWarning) {
    const std::string password = "patience";
    held_run run = hold_past_the_warning(password);
    const test::outcome& o = run.outcome;

    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    std::vector<call> r = reads(run.seen);
    ASSERT_EQ(r.size(), 1U) << describe(run.seen);
    std::optional<double> released = release_time(run.seen);
    ASSERT_TRUE(released) << describe(run.seen);
    EXPECT_GE(*released - r[0].t, 64.9) << describe(run.seen);
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(run.seen);
    EXPECT_GE(end->t, *released) << describe(run.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeldWithoutATimer,
    testing::Values(timer_case{"noTimerAtAll", {"--fail=timer_create:EPERM", "--fail=setitimer:EPERM"}, {}}),
    timer_case_name);

// --- the warning's timer fails ---------------------------------------------

class TimerFails : public Faults, public testing::WithParamInterface<timer_case> {};

// The timer only adds a warning: no failure to create, arm or cancel it
// changes a run whose read is quick.
TEST_P(TimerFails, TheHashAsEver) {
    const std::string password = "on time";
    test::launch l = under(GetParam().faults, {"tarnwick", password});
    l.in_child = GetParam().limits;
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, o.out);
    EXPECT_EQ(reads(calls()).size(), 1U) << describe(calls());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TimerFails,
    testing::Values(no_queued_signals_case, posix_timer_fails,
                    timer_case{"timerCreateEAGAIN", {"--fail=timer_create:EAGAIN"}, {}},
                    timer_case{"timerSettimeEPERM", timer_settime_eperm, {}},
                    timer_case{"timerDeleteEPERM", {"--fail=timer_delete:EPERM"}, {}},
                    timer_case{"timerDeleteEINVAL", {"--fail=timer_delete:EINVAL"}, {}},
                    timer_case{"noTimerAtAll", {"--fail=timer_create:EPERM", "--fail=setitimer:EPERM"}, {}},
                    timer_case{"noQueuedSignalsNoIntervalTimer", {"--fail=setitimer:EPERM"}, no_queued_signals}),
    timer_case_name);

class HashWaitingToBeRead : public Faults, public testing::WithParamInterface<timer_case> {};

// The read is done but the process lives on past 60 s, its hash waiting in a
// full pipe: the timer, cancelled or not, must not speak up nor kill it.
TEST_P(HashWaitingToBeRead, NoWarningOnceTheReadIsDone) {
    const std::string password = "read me later";
    test::full_pipe out;
    test::launch l = under(GetParam().faults, {"tarnwick", password});
    l.capture_out = false;
    l.in_child = all_of({GetParam().limits, out.as_stdout()});
    test::running child = test::start(l);
    out.started();
    std::optional<call> read = wait_for([](const call& c) { return c.blocking_read(); }, 30);
    if (read) {
        wait_for([](const call& c) { return c.kind == "end"; }, read->t + 65 - monotonic_now());
    }
    std::string hash = out.drain();
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(read) << describe(seen) << o.describe();
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of(password, hash);
    // It did live past the 60 s.
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(seen);
    EXPECT_GE(end->t - read->t, 64.0) << describe(seen);
}

INSTANTIATE_TEST_SUITE_P(Faults, HashWaitingToBeRead,
                         testing::Values(timer_case{"posixTimer", {}, {}},
                                         timer_case{"posixTimerCannotBeDeleted", {"--fail=timer_delete:EPERM"}, {}},
                                         posix_timer_fails),
                         timer_case_name);

// --- a write that takes nothing ---------------------------------------------

// A descriptor whose write takes no byte and reports no error (the kernel
// returns 0 for every write to it here) can never take the text: asking again
// would spin for ever. It is a failure like a full disk.
struct no_progress_case {
    std::string name;
    std::vector<std::string> argv;
    int fd;           // whose writes take nothing
    std::string err;  // all that standard error receives
};

void PrintTo(const no_progress_case& c, std::ostream* os) { *os << c.name; }

class WriteTakesNothing : public Faults, public testing::WithParamInterface<no_progress_case> {};

TEST_P(WriteTakesNothing, FailsInsteadOfSpinning) {
    const no_progress_case& c = GetParam();
    bool hung = false;
    test::outcome o = run_within(under({"--fail=write:0:" + std::to_string(c.fd)}, c.argv), 20, hung);
    ASSERT_FALSE(hung) << "still writing after 20 s";
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteTakesNothing,
    testing::Values(no_progress_case{"hash", {"tarnwick", "pw"}, STDOUT_FILENO,
                                     "Error: cannot write the hash: No space left on device\n"},
                    no_progress_case{"usage", {"tarnwick"}, STDERR_FILENO, ""},
                    no_progress_case{"tooLong", {"tarnwick", std::string(73, 'a')}, STDERR_FILENO, ""}),
    [](const testing::TestParamInfo<no_progress_case>& info) { return info.param.name; });

// --- the random source's texts into a closed pipe --------------------------

struct pipe_case {
    std::string name;
    std::vector<std::string> faults;  // how SIGPIPE is inherited
};

void PrintTo(const pipe_case& c, std::ostream* os) { *os << c.name; }

const auto sigpipe_states = testing::Values(pipe_case{"pipeDefault", {}},
                                            pipe_case{"pipeIgnored", {"--ignore=PIPE"}},
                                            pipe_case{"pipeBlocked", {"--block=PIPE"}},
                                            pipe_case{"pipeIgnoredAndBlocked", {"--ignore=PIPE", "--block=PIPE"}});

// Standard error becomes a pipe whose reading end is already closed.
void stderr_to_closed_pipe() {
    int p[2];
    if (pipe(p) != 0 || close(p[0]) != 0 || dup2(p[1], STDERR_FILENO) < 0 || close(p[1]) != 0) {
        _exit(126);
    }
}

class ClosedStandardError : public Faults, public testing::WithParamInterface<pipe_case> {};

TEST_P(ClosedStandardError, TheWarningIsIgnoredAndTheHashFollows) {
    const std::string password = "nobody listens";
    std::vector<std::string> faults = {"--hold=65000"};
    faults.insert(faults.end(), GetParam().faults.begin(), GetParam().faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.capture_err = false;
    l.in_child = stderr_to_closed_pipe;
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    // The timer did fire in the hold: its signal took the read away once.
    std::vector<call> seen = calls();
    bool resumed = false;
    for (const call& c : seen) {
        resumed = resumed || (c.blocking_read() && c.action == "resume" && c.t - reads(seen).at(0).t >= 59.0);
    }
    EXPECT_TRUE(resumed) << describe(seen);
}

TEST_P(ClosedStandardError, TheFatalReportStillEndsWithStatusTwo) {
    test::launch l = under({"--getrandom-errno=EIO"}, {"tarnwick", "hunter2"});
    l.argv.insert(l.argv.begin() + 2, GetParam().faults.begin(), GetParam().faults.end());
    l.capture_err = false;
    l.in_child = stderr_to_closed_pipe;
    test::outcome o = test::run(l);
    EXPECT_TRUE(o.exited_with(2)) << o.describe();
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedStandardError, sigpipe_states,
                         [](const testing::TestParamInfo<pipe_case>& info) { return info.param.name; });

// --- the password kept from other processes and from core files ------------

struct quit_case {
    std::string name;
    std::string hold;                                // the read's hold
    std::function<bool(const call&)> then_signal;    // the report line after which SIGQUIT goes
};

void PrintTo(const quit_case& c, std::ostream* os) { *os << c.name; }

class NoCoreFile : public Faults, public testing::WithParamInterface<quit_case> {};

// SIGQUIT while the password is in memory, with every core allowed, in a
// directory where a core would land: the signal kills, but no core is written.
TEST_P(NoCoreFile, SigquitKillsWithoutACore) {
    std::string pattern = test::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.starts_with("|")) {
        GTEST_SKIP() << "cores go to a program (core_pattern " << pattern << "), not to a file that could be looked for";
    }
    test::scratch_dir cwd;
    test::full_pipe out;
    test::launch l = under({GetParam().hold}, {"tarnwick", "to be kept out of cores"});
    l.capture_out = false;
    l.in_child = all_of({limit(RLIMIT_CORE, RLIM_INFINITY), working_directory(cwd.path()), out.as_stdout()});
    test::running child = test::start(l);
    out.started();
    std::optional<call> moment = wait_for(GetParam().then_signal, 30);
    bool sent = moment && kill(moment->pid, SIGQUIT) == 0;
    int kill_error = errno;
    out.drain();
    test::outcome o = test::finish(child);
    std::vector<call> seen = calls();
    ASSERT_TRUE(moment) << describe(seen);
    ASSERT_TRUE(sent) << std::strerror(kill_error);
    EXPECT_TRUE(o.killed_by(SIGQUIT)) << o.describe();
    std::optional<call> end = program_end();
    ASSERT_TRUE(end) << describe(seen);
    EXPECT_EQ(end->signal, SIGQUIT) << describe(seen);
    EXPECT_FALSE(end->core) << "WCOREDUMP: the kernel dumped its core";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "left in the working directory: " << left.front();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NoCoreFile,
    testing::Values(quit_case{"duringTheHash", "--hold=200", [](const call& c) { return c.kind == "release"; }},
                    quit_case{"duringAHeldRead", "--hold=60000",
                              [](const call& c) { return c.blocking_read() && c.action == "hold"; }}),
    [](const testing::TestParamInfo<quit_case>& info) { return info.param.name; });

// The core-file limit is down to nothing, soft and hard, whatever the caller
// allowed: where the system dumps even processes that are not dumpable
// (suid_dumpable 2), this alone keeps the password out of a core file.
TEST_F(Faults, TheCoreFileLimitIsZeroWhileTheReadIsHeld) {
    test::launch l = under({"--hold=2000"}, {"tarnwick", "kept out of cores"});
    l.in_child = limit(RLIMIT_CORE, RLIM_INFINITY);
    test::running child = test::start(l);
    std::optional<call> held = wait_for_hold(30);
    std::string limits;
    if (held) {
        limits = test::read_file("/proc/" + std::to_string(held->pid) + "/limits");
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls()) << o.describe();
    std::size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream line(limits.substr(at + std::string("Max core file size").size()));
    std::string soft;
    std::string hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0") << limits;
    EXPECT_EQ(hard, "0") << limits;
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
}

// Started by an ordinary user, the process is still no one's to look into:
// its memory file belongs to root, so other processes of that user cannot
// read the password from it.
TEST_F(Faults, ItsMemoryIsRootsWhenAnotherUserRunsIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "running the command as another user needs root";
    }
    std::optional<account> user = nobody();
    if (!user) {
        GTEST_SKIP() << "no user \"nobody\" to run the command as";
    }
    share_report_with(*user);
    // The build tree may lie under a folder that only root can enter (/root,
    // in a fresh clone there): the user runs copies from the shared folder.
    const std::filesystem::path shared = std::filesystem::path(report_path()).parent_path();
    std::filesystem::copy_file(launcher, shared / "fault_launcher");
    std::filesystem::copy_file(exe, shared / "tarnwick");
    const std::string password = "not for the neighbours";
    test::launch l = under({"--hold=2000"}, {"tarnwick", password}, (shared / "tarnwick").string());
    l.path = (shared / "fault_launcher").string();
    l.in_child = become(*user);
    test::running child = test::start(l);
    std::optional<call> held = wait_for_hold(30);
    struct stat mem {};
    int stat_result = -1;
    int stat_error = 0;
    std::string status;
    if (held) {
        std::string proc = "/proc/" + std::to_string(held->pid);
        stat_result = stat((proc + "/mem").c_str(), &mem);
        stat_error = errno;
        status = test::read_file(proc + "/status");
    }
    test::outcome o = test::finish(child);
    ASSERT_TRUE(held) << "no read was held: " << describe(calls()) << o.describe();
    ASSERT_EQ(stat_result, 0) << std::strerror(stat_error);
    // It did run as that user, and yet:
    std::string uids = "\nUid:\t" + std::to_string(user->uid) + "\t" + std::to_string(user->uid) + "\t";
    EXPECT_NE(status.find(uids), std::string::npos) << status;
    EXPECT_EQ(mem.st_uid, 0U) << "/proc/PID/mem is owned by " << mem.st_uid;
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
}

// --- a device that only looks like a random one ----------------------------

// What is mounted over a random device: another character device, or a file
// that is no device at all. A FIFO would make a plain open wait for a writer
// for ever.
enum class counterfeit { zero, fifo, socket };

struct device_case {
    std::string name;
    counterfeit what;
    std::string device;  // where it is mounted
    int error;           // whose text ends the report's first line
};

void PrintTo(const device_case& c, std::ostream* os) { *os << c.name; }

class CounterfeitDevice : public Faults, public testing::WithParamInterface<device_case> {};

// With getrandom missing, the fallback refuses anything but the kernel's own
// devices, at once and before any wait, and the run fails as the random
// source: no salt of zeros, no run that waits for ever.
TEST_P(CounterfeitDevice, IsAFailureOfTheRandomSourceAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace with a bind mount needs root";
    }
    if (std::optional<std::string> why = cannot_mount()) {
        GTEST_SKIP() << "cannot mount over a device here: " << *why;
    }
    const device_case& c = GetParam();
    test::scratch_dir dir;
    std::string source = "/dev/zero";
    int listener = -1;
    if (c.what == counterfeit::fifo) {
        source = (dir.path() / "fifo").string();
        ASSERT_EQ(mkfifo(source.c_str(), 0666), 0) << std::strerror(errno);
    } else if (c.what == counterfeit::socket) {
        source = (dir.path() / "socket").string();
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(source.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, source.c_str(), source.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 1), 0) << std::strerror(errno);
    }
    test::launch l = under({"--getrandom-errno=ENOSYS"}, {"tarnwick", "hunter2"});
    l.in_child = mounted_over(source, c.device);
    bool hung = false;
    test::outcome o = run_within(l, 20, hung);
    if (listener >= 0) {
        close(listener);
    }
    ASSERT_FALSE(hung) << "still running after 20 s: " << describe(calls());
    EXPECT_TRUE(o.exited_with(2)) << o.describe();
    EXPECT_EQ(o.out, "") << "a hash from a salt that is no random one";
    std::vector<std::string> lines = lines_of(o.err);
    ASSERT_FALSE(lines.empty()) << o.describe();
    EXPECT_EQ(lines[0], "fatal error: failed to read random data: " + c.device + ": " + std::strerror(c.error));
    expect_trace(std::vector<std::string>(lines.begin() + 1, lines.end()));
}

INSTANTIATE_TEST_SUITE_P(Faults, CounterfeitDevice,
                         testing::Values(device_case{"zeroOverUrandom", counterfeit::zero, "/dev/urandom", ENOTTY},
                                         device_case{"zeroOverRandom", counterfeit::zero, "/dev/random", ENOTTY},
                                         device_case{"fifoOverUrandom", counterfeit::fifo, "/dev/urandom", ENODEV},
                                         device_case{"fifoOverRandom", counterfeit::fifo, "/dev/random", ENODEV},
                                         device_case{"socketOverUrandom", counterfeit::socket, "/dev/urandom", ENXIO},
                                         device_case{"socketOverRandom", counterfeit::socket, "/dev/random", ENXIO}),
                         [](const testing::TestParamInfo<device_case>& info) { return info.param.name; });

// --- memory errors under valgrind ------------------------------------------

struct valgrind_case {
    std::string name;
    std::vector<std::string> faults;  // empty: started directly
    std::vector<std::string> argv;
    int status;
    std::string err;  // exactly, or for the fatal case its first line's start
};

void PrintTo(const valgrind_case& c, std::ostream* os) { *os << c.name; }

class Valgrind : public Faults, public testing::WithParamInterface<valgrind_case> {};

// The command's own statuses are 1 and 2: valgrind's is set apart from them.
constexpr int valgrind_error_status = 99;

TEST_P(Valgrind, FindsNoMemoryError) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "valgrind runs the release executable; this build is instrumented by the sanitizers";
    }
    std::vector<std::string> vg = {"/usr/bin/valgrind", "-q", "--error-exitcode=" + std::to_string(valgrind_error_status),
                                   "--suppressions=" VALGRIND_SUPPRESSIONS, exe};
    // valgrind passes the program its own path as argv[0].
    vg.insert(vg.end(), GetParam().argv.begin() + 1, GetParam().argv.end());
    test::outcome o;
    if (GetParam().faults.empty()) {
        o = test::run({.path = vg[0], .argv = vg, .in_child = {}});
    } else {
        std::vector<std::string> argv(vg.begin() + 1, vg.end());
        argv.insert(argv.begin(), "valgrind");
        o = run(GetParam().faults, argv, vg[0]);
    }
    EXPECT_TRUE(o.exited_with(GetParam().status)) << o.describe();
    if (GetParam().status == 2) {
        EXPECT_TRUE(o.err.starts_with(GetParam().err)) << o.describe();
        EXPECT_EQ(o.err.find("=="), std::string::npos) << o.describe();
    } else {
        EXPECT_EQ(o.err, GetParam().err) << o.describe();
    }
    if (GetParam().status == 0) {
        test::expect_hash_of(GetParam().argv.at(1), o.out);
    } else {
        EXPECT_EQ(o.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Memory, Valgrind,
    testing::Values(valgrind_case{"hash", {}, {"tarnwick", "hunter2"}, 0, ""},
                    valgrind_case{"bytes72", {}, {"tarnwick", std::string(72, '\xff')}, 0, ""},
                    valgrind_case{"usage", {}, {"tarnwick"}, 1, usage},
                    valgrind_case{"tooLong", {}, {"tarnwick", std::string(73, 'a')}, 1, too_long},
                    valgrind_case{"randomSourceFails",
                                  {"--getrandom-errno=EIO"},
                                  {"tarnwick", "hunter2"},
                                  2,
                                  "fatal error: failed to read random data"},
                    valgrind_case{"deviceServes", {"--getrandom-errno=ENOSYS"}, {"tarnwick", "hunter2"}, 0, ""}),
    [](const testing::TestParamInfo<valgrind_case>& info) { return info.param.name; });

}  // namespace
