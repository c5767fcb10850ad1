/*
 * Builds the command lines that run the program under the fault launcher, reads the launcher's
 * report back into call records, and judges the program's fatal message and stack trace. The
 * fixture's scratch directory ties these together: the report path given to the launcher is the
 * one that gets parsed again, from the start, at each look. Setup functions only return closures;
 * the work happens when the child calls them before exec, and a failing step ends that child
 * through setup_failed. Trace checks ask readelf, nm, addr2line and objdump about the executable,
 * keeping the build-id and the symbol table for the life of the test process.
 */
#include "tests/fault/fault_fixture.hpp"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/hash_checks.hpp"

namespace fault {

std::string pool_ready_after(int ms) { return "--pool-ready-after=" + std::to_string(ms); }

// The effective user id alone decides; nothing is probed. The text returned reads as a reason, so
// a test can pass it on when it skips.
std::optional<std::string> launcher_cannot_look() {
    if (geteuid() == 0) {
        return std::nullopt;
    }
    return "the launcher must look into the command's descriptors and memory, which a process that is not "
           "dumpable shows to root alone";
}

std::string random_bytes(std::string_view bytes) { return "--random-bytes=" + test::hex(bytes); }

// The prefix names bcrypt variant 2a at cost 10, which is 2^10 = 1024 rounds. It has to agree with
// what the program hashes with, or a reference hash made from this setting would differ for the
// same salt.
std::string setting_with_salt(std::string_view salt) { return "$2a$10$" + test::bcrypt_salt_text(salt); }

// Seconds as a fraction: 12 s and 500000000 ns give 12.5. The monotonic clock does not jump when
// the wall clock is set, so differences between two readings stay meaningful.
double monotonic_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        throw std::runtime_error("clock_gettime failed");
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A report that does not exist yet gives an empty vector, not an error, so callers may poll before
// the launcher has written anything. Unknown keys are passed over, and fields a line does not
// mention keep the defaults of the struct; a numeric key whose value is no number throws from the
// conversion.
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
            // Without a '=' eq is npos, and substr then takes the whole word as the key, with an
            // empty value.
            std::string key = word.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            if (key == "pid") {
                c.pid = std::stoi(value);
            } else if (key == "tid") {
                c.tid = std::stoi(value);
            } else if (key == "call") {
                c.name = value;
            } else if (key == "clock") {
                c.clock = std::stoi(value);
            } else if (key == "len") {
                c.len = std::stoul(value);
            } else if (key == "flags") {
                // Base 0 lets the prefix choose the radix, so "0x1" and "1" both give 1.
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
            } else if (key == "fd") {
                c.fd = std::stoi(value);
            } else if (key == "device") {
                c.device = value;
            } else if (key == "timeout") {
                c.timeout = std::stol(value);
            } else if (key == "nonblock") {
                c.nonblock = value == "1";
            } else if (key == "path") {
                // A path may contain spaces, so it takes the rest of the line and has to be the
                // last key on it. For "path=/tmp/a b" the value is "/tmp/a" and the rest " b",
                // which join to "/tmp/a b".
                std::string rest;
                std::getline(words, rest);
                c.path = value + rest;
            }
        }
        calls.push_back(c);
    }
    return calls;
}

// The C library draws its own key for the heap's free lists as it starts: one
// word, without waiting, before anything of the program's. That is not the
// program's read.
bool library_key(const call& c) {
    // On a 64-bit build this means 8 bytes with the non-blocking flag. A 16-byte salt read fails
    // the length test, so it is not mistaken for the key.
    return c.getrandom() && c.len == sizeof(std::uintptr_t) && c.flags == grnd_nonblock;
}

std::vector<call> reads(const std::vector<call>& calls) {
    std::vector<call> r;
    // True until the first getrandom of the report has gone by. Only that one can be the library's
    // key; a later call with the same length and flags is counted as the program's.
    bool first = true;
    for (const call& c : calls) {
        if (!c.getrandom()) {
            continue;
        }
        // Example: an 8-byte non-blocking call, a 16-byte call with action "hold" and the same
        // call again as "resume" give one read, the held one.
        if (!(first && library_key(c)) && c.action != "resume") {
            r.push_back(c);
        }
        // Cleared by whichever getrandom comes first, counted or not, so a program whose library
        // draws no key gets no later call excused.
        first = false;
    }
    return r;
}

std::vector<call> pool_waits(const std::vector<call>& calls) {
    std::vector<call> r;
    for (const call& c : calls) {
        // A poll that a signal interrupted shows up again as "resume"; counting it would turn one
        // wait into two.
        if (c.pool_wait() && c.action != "resume") {
            r.push_back(c);
        }
    }
    return r;
}

std::vector<call> all_of_kind(const std::vector<call>& calls, std::string_view kind) {
    std::vector<call> r;
    for (const call& c : calls) {
        if (c.kind == kind) {
            r.push_back(c);
        }
    }
    return r;
}

// The first release in report order wins, even when several calls were held. Empty when no call
// was held, or when none has been let go yet.
std::optional<double> release_time(const std::vector<call>& seen) {
    for (const call& c : seen) {
        if (c.kind == "release") {
            return c.t;
        }
    }
    return std::nullopt;
}

// Attempts are what is listed: the action is not looked at, so an open that was made to fail
// appears as well.
std::vector<call> device_opens(const std::vector<call>& calls) {
    std::vector<call> r;
    for (const call& c : calls) {
        if (c.kind == "open" && c.path.starts_with("/dev/")) {
            r.push_back(c);
        }
    }
    return r;
}

std::size_t count_of(const std::vector<call>& calls, std::string_view kind) {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const call& c) { return c.kind == kind; }));
}

// Meant for failure messages. Most fields appear only when they were set, for example a clock
// other than -1 or a path that is not empty; len, flags (in decimal) and t are there for every
// line but "end".
std::string describe(const std::vector<call>& calls) {
    std::string s;
    for (const call& c : calls) {
        if (c.kind == "end") {
            // An exit status of -1 marks a killed program, so the sign picks the form: "end
            // t=1.500000 exited=2" or "end t=1.500000 signal=3 core".
            s += "end t=" + std::to_string(c.t) +
                 (c.exited >= 0 ? " exited=" + std::to_string(c.exited)
                                : " signal=" + std::to_string(c.signal) + (c.core ? " core" : "")) +
                 "\n";
            continue;
        }
        s += c.kind + " tid=" + std::to_string(c.tid) + (c.name.empty() ? "" : " call=" + c.name) +
             (c.clock >= 0 ? " clock=" + std::to_string(c.clock) : "") + " len=" + std::to_string(c.len) + " flags=" + std::to_string(c.flags) + " t=" +
             std::to_string(c.t) + " action=" + c.action + (c.path.empty() ? "" : " path=" + c.path) +
             (c.device.empty() ? "" : " fd=" + std::to_string(c.fd) + " device=" + c.device) +
             (c.kind == "poll" ? " timeout=" + std::to_string(c.timeout) : "") + "\n";
    }
    return s;
}

// A final newline adds no empty line, while an empty line inside the text is kept: "a\n\nb\n"
// gives "a", "" and "b". Empty text gives no lines. Checks that count lines depend on this.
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

// The three checks are EXPECTs, so one bad line shows everything wrong with it at once. For EIO
// the line has to end with strerror's text, "Input/output error" in the C locale.
void expect_fatal_first_line(const std::string& line, int error) {
    EXPECT_TRUE(line.starts_with("fatal error: ")) << line;
    EXPECT_NE(line.find("failed to read random data"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(std::strerror(error))) << line << "\nshould end with: " << std::strerror(error);
}

namespace {

// One line of the trace: "    #N 0xOFFSET" and, for a frame outside the
// program, " OBJECT".
struct frame {
    unsigned long number;
    std::string offset;  // with its 0x
    std::string object;  // empty for the program itself
};

// Worked example: in "    #3 0xd9c4 /lib/x.so" the lead is 5 characters, digits_end is 6,
// hex_start is 9 and hex_end is 13. That gives number 3, offset "0xd9c4" and object "/lib/x.so".
// Digits of the offset are accepted in lower case only.
std::optional<frame> parse_frame(const std::string& line) {
    constexpr std::string_view lead = "    #";
    if (!line.starts_with(lead)) {
        return std::nullopt;
    }
    std::size_t digits_end = line.find_first_not_of("0123456789", lead.size());
    // Refuses a lead with no digit after it, a line that stops after the number, and a number
    // followed by anything but " 0x".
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
        // Whatever follows the offset must be one space and a name that is not empty, so a
        // trailing space or a stray character makes the line no frame.
        if (line[hex_end] != ' ' || hex_end + 1 == line.size()) {
            return std::nullopt;
        }
        f.object = line.substr(hex_end + 1);
    }
    return f;
}

// The GNU build-id of the executable, as readelf reads it from the file.
const std::string& exe_build_id() {
    // A static initialised by a lambda runs readelf once per test process. If it throws, the
    // static stays uninitialised and the next call tries again.
    static const std::string id = [] {
        test::outcome o = test::run({.path = "/usr/bin/readelf", .argv = {"readelf", "-n", exe}, .in_child = {}});
        const std::string key = "Build ID: ";
        std::size_t at = o.out.find(key);
        if (!o.exited_with(0) || at == std::string::npos) {
            throw std::runtime_error("readelf -n " + exe + " shows no build-id: " + o.describe());
        }
        at += key.size();
        // Cuts at the end of the line; when no newline follows, the count is too large and substr
        // stops at the end of the output.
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
            // The types t and T are local and global code symbols, w and W weak ones. Data symbols
            // are left out, as they would give instruction_holding a wrong place to start from.
            if (words >> address >> type >> name && (type == "t" || type == "T" || type == "W" || type == "w")) {
                // Several names can share an address; emplace keeps the first. That is enough
                // here, because only the addresses are used for the lookup.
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

// Disassembly begins at a known function start because x86 instructions vary in length: starting
// in the middle of one would decode bytes that are no real instruction.
std::optional<instruction> instruction_holding(unsigned long offset) {
    const auto& functions = exe_functions();
    // Finds the first function that starts beyond the offset, so the one before it starts at or
    // below. With functions at 0x1000 and 0x1200, offset 0x1210 gives end(), whose predecessor is
    // 0x1200. An offset below the first symbol, or an empty table, gives begin() and no answer.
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
        // An instruction line is blanks, hex digits, then ":\t" straight after them. In the sample
        // above, first is 4 and colon is 8, and the first character that is no hex digit is also
        // at 8. Headings and blank lines fail one of these tests.
        std::size_t first = line.find_first_not_of(' ');
        if (colon == std::string::npos || first == std::string::npos || first >= colon ||
            line.find_first_not_of("0123456789abcdef", first) != colon) {
            continue;
        }
        unsigned long address = std::stoul(line.substr(first, colon - first), nullptr, 16);
        // Addresses rise through the listing, so the last line not beyond the offset is the
        // instruction that holds it. For 0xd9c4, a call at 0xd9c2 is kept and the line at 0xd9c7
        // ends the search.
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
    // Whole words are compared: the first three are x86 spellings, the others Arm's. Jumps such as
    // "jmp" or "b" do not count, since they leave no return address.
    return mnemonic == "call" || mnemonic == "callq" || mnemonic == "calll" || mnemonic == "bl" ||
           mnemonic == "blr" || mnemonic == "blx";
}

// What follows the first line: the executable's build-id, so that a trace
// can be matched to its debug file, then the frames, numbered from 0, each
// resolvable in its object. The program's own frames must name functions,

}  // namespace

// Expects the lines after the fatal one, without it. An ASSERT that fails leaves only this
// function, so the calling test goes on. The order matters: frames are parsed first, then the
// program's own offsets are resolved to names in one addr2line run, then each offset is matched
// with its instruction.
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
        // Frames of other objects are checked for shape and number only; their offsets mean
        // nothing in the executable, so they are not handed to addr2line.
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
    // With -f, addr2line prints two lines per address, the function and then its source position,
    // so 3 offsets give 6 lines. The loop below reads the names at even indexes and needs this
    // count to hold.
    ASSERT_EQ(out.size(), 2 * own_offsets.size()) << o.out;
    bool reader = false;
    bool entry = false;
    for (std::size_t i = 0; i < own_offsets.size(); ++i) {
        const std::string& function = out[2 * i];
        EXPECT_NE(function, "??") << own_offsets[i] << " resolves to no function";
        // -C demangles C++ names with their parameters, so the match stops at the opening bracket
        // and survives a changed signature. main is not mangled and comes out bare.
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
        // The strict comparison matters when two calls stand back to back. For a 5-byte call at
        // 0xd9c2 the return address is 0xd9c7: offset 0xd9c6 passes, while 0xd9c7 is the start of
        // the next instruction and fails even if that is a call too.
        EXPECT_TRUE(is_call(holding->text) && holding->address < at)
            << offset << " lies in \"" << holding->text << "\" at 0x" << std::hex << holding->address;
    }
}

// Call it straight after the failing call, since it reads errno. It runs in a forked child, so it
// uses write and _exit: stdio buffers copied from the parent are not flushed a second time and the
// parent's exit handlers do not run.
[[noreturn]] void setup_failed(const char* what) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "test setup: %s: %s\n", what, std::strerror(errno));
    // snprintf returns the length the full text would have had. A result of 300 means 255
    // characters and a terminator are in the buffer, so the count is capped at 255.
    if (n > 0 && write(STDERR_FILENO, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)) < 0) {
        // Nothing more to tell.
    }
    _exit(126);
}

// Steps run in the order given, so one that needs privilege has to come before become. An empty
// step is skipped, because calling an empty std::function throws; this lets a test case without
// limits pass its empty setup along.
setup all_of(std::vector<setup> steps) {
    return [steps = std::move(steps)] {
        for (const setup& step : steps) {
            if (step) {
                step();
            }
        }
    };
}

// Soft and hard limits are set together, so an unprivileged program cannot raise the soft one
// again. Raising the hard limit above its present value needs privilege and otherwise ends the
// child with 126.
setup limit(int resource, rlim_t value) {
    return [resource, value] {
        rlimit r{.rlim_cur = value, .rlim_max = value};
        if (setrlimit(resource, &r) != 0) {
            setup_failed("setrlimit");
        }
    };
}

setup without_leak_check() {
    return [] {
        // In other builds the && stops before setenv and the environment is left alone. The final
        // 1 replaces the whole of an inherited ASAN_OPTIONS.
        if (TARNWICK_SANITIZED && setenv("ASAN_OPTIONS", "detect_leaks=0", 1) != 0) {
            setup_failed("setenv");
        }
    };
}

// Linux sets a queued signal aside when a POSIX timer is created, so with a limit of 0
// timer_create fails with EAGAIN.
setup no_queued_signals() { return limit(RLIMIT_SIGPENDING, 0); }

setup working_directory(const std::filesystem::path& dir) {
    return [path = dir.string()] {
        if (chdir(path.c_str()) != 0) {
            setup_failed("chdir");
        }
    };
}

setup become(account who) {
    return [who] {
        // The user id goes last: setgroups and setgid need the privilege that setuid gives up.
        // Started by root, setuid changes the real, effective and saved ids, so there is no way
        // back.
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) {
            setup_failed("become nobody");
        }
    };
}

setup mounted_over(const std::string& source, const std::string& device) {
    return [source, device] {
        if (unshare(CLONE_NEWNS) != 0) {
            setup_failed("unshare(CLONE_NEWNS)");
        }
        // Many systems mount / as shared, and a new namespace inherits that. Without this step the
        // bind mount below would spread back and cover the device for the whole machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            setup_failed("mount --make-rprivate /");
        }
        if (mount(source.c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            setup_failed("mount --bind");
        }
    };
}

// Tries the real thing on a harmless command. Status 0 means all three mount steps worked;
// otherwise the child's own message, such as the unshare failure, becomes the reason.
std::optional<std::string> cannot_mount() {
    test::outcome o = test::run(
        {.path = "/bin/true", .argv = {"true"}, .in_child = mounted_over("/dev/zero", "/dev/urandom")});
    if (o.exited_with(0)) {
        return std::nullopt;
    }
    return o.err.empty() ? o.describe() : o.err;
}

// One call gives at most 4096 bytes, so a caller wanting everything repeats until it gets 0. Any
// error but an interruption throws, including EAGAIN on a non-blocking descriptor.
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

// argv starts with the program's own argv[0], apart from the path to run. Faults {"--hold=3000"}
// with argv {"tarnwick", "pw"} give: fault_launcher --report=... --hold=3000 -- PROGRAM tarnwick
// pw. An empty argv is passed on as it is.
test::launch Faults::under(const std::vector<std::string>& faults, const std::vector<std::string>& argv,
                           const std::string& program) const {
    test::launch l{.path = launcher, .argv = {"fault_launcher", "--report=" + report_path()}, .in_child = {}};
    l.argv.insert(l.argv.end(), faults.begin(), faults.end());
    l.argv.push_back("--");
    l.argv.push_back(program);
    l.argv.insert(l.argv.end(), argv.begin(), argv.end());
    return l;
}

test::outcome Faults::run(const std::vector<std::string>& faults, const std::vector<std::string>& argv,
                          const std::string& program) const {
    return test::run(under(faults, argv, program));
}

// Each look reads the report from its beginning, so a line written before the call is found too.
// The closure returns a value to stop waiting and nullopt to look again; whether it stopped with
// true or false is not used, only found.
std::optional<call> Faults::wait_for(const std::function<bool(const call&)>& wanted, double seconds) const {
    std::optional<call> found;
    test::wait_until(
        [&]() -> std::optional<bool> {
            for (const call& c : calls()) {
                // Tested before the check for "end", so that a caller can wait for the "end" line
                // itself, as run_within does.
                if (wanted(c)) {
                    found = c;
                    return true;
                }
                if (c.kind == "end") {
                    return false;
                }
            }
            return std::nullopt;
        },
        std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    return found;
}

test::outcome Faults::run_within(const test::launch& l, double seconds, bool& hung) const {
    test::running child = test::start(l);
    hung = !wait_for([](const call& c) { return c.kind == "end"; }, seconds);
    if (hung) {
        for (const call& c : calls()) {
            if (c.kind == "start") {
                // The signal goes to the process that the report's "start" line names. The outcome
                // is collected by finish below whether or not the run hung.
                kill(c.pid, SIGKILL);
            }
        }
    }
    return test::finish(child);
}

// Any kind of held call will do, and since the report is read from the top, it is the first hold,
// even if it has been released since.
std::optional<call> Faults::wait_for_hold(double seconds) const {
    return wait_for([](const call& c) { return c.held(); }, seconds);
}

std::optional<call> Faults::program_end() const {
    for (const call& c : calls()) {
        if (c.kind == "end") {
            return c;
        }
    }
    return std::nullopt;
}

void Faults::share_report_with(account who) const {
    // The directory changes owner, not the report: creating a file takes write permission on its
    // directory. It needs root and has to happen before the launch.
    if (chown(dir_.path().c_str(), who.uid, who.gid) != 0) {
        throw std::runtime_error("chown: " + std::string(std::strerror(errno)));
    }
}

test::launch Faults::under_as(account who, const std::vector<std::string>& faults,
                              const std::vector<std::string>& argv) const {
    share_report_with(who);
    const std::filesystem::path shared = dir_.path();
    // copy_file throws when the target exists, so this method can be used once per fixture object.
    std::filesystem::copy_file(launcher, shared / "fault_launcher");
    std::filesystem::copy_file(exe, shared / "tarnwick");
    // under() fills in the original launcher's path, which only the next line replaces with the
    // copy.
    test::launch l = under(faults, argv, (shared / "tarnwick").string());
    l.path = (shared / "fault_launcher").string();
    // Further setup steps must be joined to this one with all_of rather than assigned over it, or
    // the command would run as the caller.
    l.in_child = become(who);
    return l;
}

// Root runs a copy that belongs to nobody, so the real and effective user ids differ after exec,
// which is what makes the kernel flag secure mode.
std::optional<std::string> Faults::secure_copy(std::string& why) {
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
        // A folder that statvfs cannot examine is passed over like a nosuid one; the first that
        // qualifies is taken, the test temp folder before the build folder.
        if (statvfs(candidate.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) == 0) {
            parent = candidate;
            break;
        }
    }
    if (parent.empty()) {
        why = testing::TempDir() + " and the build folder are both on file systems mounted nosuid";
        return std::nullopt;
    }
    // A second call replaces the earlier scratch directory, so use only the path returned last.
    copies_.emplace(parent);
    std::string copy = (copies_->path() / "tarnwick").string();
    std::filesystem::copy_file(exe, copy);
    // chown clears the set-user-ID bit: set it afterwards.
    if (chown(copy.c_str(), other->uid, other->gid) != 0 || chmod(copy.c_str(), 04755) != 0) {
        throw std::runtime_error("chown/chmod: " + std::string(std::strerror(errno)));
    }
    return copy;
}

}  // namespace fault
