// The real executable, started as a shell or a script starts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/full_pipe.hpp"
#include "tests/support/hash_checks.hpp"
#include "tests/support/passwords.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/process.hpp"
#include "tests/support/reference_bcrypt.hpp"

namespace {

const std::string exe = test::program_under_test(TARNWICK_EXE);
const std::string usage = "Usage: tarnwick <password>\n";
const std::string too_long = "Error: bcrypt: password length exceeds 72 bytes\n";

test::outcome tarnwick(std::vector<std::string> argv, std::function<void()> in_child = {}) {
    return test::run({.path = exe, .argv = std::move(argv), .in_child = std::move(in_child)});
}

std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

// --- usage ---------------------------------------------------------------

struct usage_case {
    std::string name;
    std::vector<std::string> argv;
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class Usage : public testing::TestWithParam<usage_case> {};

TEST_P(Usage, PrintsTheUsageLineAndExitsOne) {
    test::outcome o = tarnwick(GetParam().argv);
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    EXPECT_EQ(o.err, usage);
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Argv, Usage,
                         testing::Values(usage_case{"noArgument", {"tarnwick"}},
                                         usage_case{"emptyVector", {}},
                                         usage_case{"otherName", {"/usr/local/bin/hash-it"}},
                                         usage_case{"emptyName", {""}},
                                         usage_case{"nameLooksLikeHelp", {"--help"}}),
                         [](const testing::TestParamInfo<usage_case>& info) { return info.param.name; });

// --- hashing -------------------------------------------------------------

struct hash_case {
    std::string name;
    std::vector<std::string> args;  // after argv[0]; the first is the password
};

void PrintTo(const hash_case& c, std::ostream* os) { *os << c.name; }

class Hashes : public testing::TestWithParam<hash_case> {};

TEST_P(Hashes, PrintsAVerifiableHashOnly) {
    std::vector<std::string> argv = {"tarnwick"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    test::outcome o = tarnwick(argv);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_layout(o.out);
    const std::string& password = GetParam().args[0];
    std::vector<std::pair<std::string, std::string>> checks = {{password, o.out}};
    for (std::size_t i = 1; i < GetParam().args.size(); ++i) {
        checks.emplace_back(GetParam().args[i], o.out);  // further arguments are not hashed
    }
    auto verdicts = test::reference_accepts(checks);
    EXPECT_TRUE(verdicts[0]) << "the reference rejects the hash of \"" << test::printable(password) << "\"";
    for (std::size_t i = 1; i < verdicts.size(); ++i) {
        EXPECT_FALSE(verdicts[i]) << "argument " << i + 1 << " was hashed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, Hashes,
    testing::Values(hash_case{"plain", {"correct horse battery staple"}},
                    hash_case{"empty", {""}},
                    hash_case{"helpFlag", {"--help"}},
                    hash_case{"shortFlag", {"-h"}},
                    hash_case{"lonehyphen", {"-"}},
                    hash_case{"doubleHyphen", {"--"}},
                    hash_case{"spacesAndQuotes", {"  two  spaces ' \" "}},
                    hash_case{"bytes72", {std::string(72, 'z')}},
                    hash_case{"twoByte36", {repeat("\xc3\xa9", 36)}},
                    hash_case{"highBit72", {std::string(72, '\xff')}},
                    hash_case{"furtherArgumentsIgnored", {"first", "second", "-x"}},
                    hash_case{"emptyThenMore", {"", "not-the-password"}}),
    [](const testing::TestParamInfo<hash_case>& info) { return info.param.name; });

// The whole sample table through the executable, checked by the reference
// in one go.
TEST(Hashes, SamplePasswordsVerify) {
    std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("random passwords from seed " + std::to_string(seed));
    auto samples = test::sample_passwords(seed, 24);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& s : samples) {
        test::outcome o = tarnwick({"tarnwick", s.bytes});
        ASSERT_TRUE(o.exited_with(0)) << s.name << ": " << o.describe();
        test::expect_hash_layout(o.out);
        pairs.emplace_back(s.bytes, o.out);
    }
    auto verdicts = test::reference_accepts(pairs);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_TRUE(verdicts[i]) << samples[i].name << ": \"" << test::printable(pairs[i].first) << "\"";
    }
}

TEST(Hashes, TwoRunsDrawDifferentSalts) {
    test::outcome a = tarnwick({"tarnwick", "same"});
    test::outcome b = tarnwick({"tarnwick", "same"});
    ASSERT_TRUE(a.exited_with(0) && b.exited_with(0));
    test::expect_hash_layout(a.out);
    test::expect_hash_layout(b.out);
    EXPECT_NE(a.out.substr(7, 22), b.out.substr(7, 22));
    EXPECT_NE(a.out, b.out);
}

// --- too long --------------------------------------------------------------

struct long_case {
    std::string name;
    std::string password;
};

void PrintTo(const long_case& c, std::ostream* os) { *os << c.name; }

class TooLong : public testing::TestWithParam<long_case> {};

TEST_P(TooLong, PrintsTheErrorLineAndExitsOne) {
    test::outcome o = tarnwick({"tarnwick", GetParam().password, "extra"});
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    EXPECT_EQ(o.err, too_long);
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Passwords, TooLong,
                         testing::Values(long_case{"bytes73", std::string(73, 'a')},
                                         long_case{"twoByte37", repeat("\xc3\xa9", 37)},
                                         long_case{"threeByte25", repeat("\xe2\x82\xac", 25)},
                                         long_case{"huge", std::string(100'000, 'q')}),
                         [](const testing::TestParamInfo<long_case>& info) { return info.param.name; });

// --- broken pipes ------------------------------------------------------------

// The stream each path writes its text to, made one whose reader is gone: a
// pipe whose reading end is closed, or a connected datagram socket whose peer
// has closed.
enum class path { hash, usage, error };
enum class inherited { default_action, ignored, blocked, ignored_and_blocked };
enum class reader { pipe, datagram_peer };

struct pipe_case {
    path what;
    inherited sigpipe;
    reader gone;
};

std::string pipe_case_name(const testing::TestParamInfo<pipe_case>& info) {
    constexpr std::array<const char*, 3> paths = {"hash", "usage", "error"};
    constexpr std::array<const char*, 4> states = {"Default", "Ignored", "Blocked", "IgnoredAndBlocked"};
    return std::string(paths.at(static_cast<std::size_t>(info.param.what))) +
           states.at(static_cast<std::size_t>(info.param.sigpipe)) +
           (info.param.gone == reader::datagram_peer ? "DatagramPeer" : "");
}

void PrintTo(const pipe_case& c, std::ostream* os) {
    *os << static_cast<int>(c.what) << "/" << static_cast<int>(c.sigpipe) << "/" << static_cast<int>(c.gone);
}

class BrokenPipe : public testing::TestWithParam<pipe_case> {};

TEST_P(BrokenPipe, EndsBySigpipe) {
    const pipe_case c = GetParam();
    std::vector<std::string> argv = {"tarnwick"};
    if (c.what == path::hash) {
        argv.push_back("pw");
    } else if (c.what == path::error) {
        argv.push_back(std::string(80, 'x'));
    }
    int stream = c.what == path::hash ? STDOUT_FILENO : STDERR_FILENO;
    test::outcome o = test::run({
        .path = exe,
        .argv = argv,
        .in_child =
            [&] {
                int p[2];
                int made = c.gone == reader::pipe ? pipe(p) : socketpair(AF_UNIX, SOCK_DGRAM, 0, p);
                if (made != 0 || dup2(p[1], stream) < 0) {
                    _exit(126);
                }
                close(p[0]);
                close(p[1]);
                if (c.sigpipe == inherited::ignored || c.sigpipe == inherited::ignored_and_blocked) {
                    signal(SIGPIPE, SIG_IGN);
                }
                if (c.sigpipe == inherited::blocked || c.sigpipe == inherited::ignored_and_blocked) {
                    sigset_t s;
                    sigemptyset(&s);
                    sigaddset(&s, SIGPIPE);
                    sigprocmask(SIG_BLOCK, &s, nullptr);
                }
            },
        .capture_out = stream != STDOUT_FILENO,
        .capture_err = stream != STDERR_FILENO,
    });
    EXPECT_TRUE(o.killed_by(SIGPIPE)) << o.describe();
    // Nothing lands on the other stream either.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

std::vector<pipe_case> every_pipe_case() {
    std::vector<pipe_case> cases;
    for (reader r : {reader::pipe, reader::datagram_peer}) {
        for (path p : {path::hash, path::usage, path::error}) {
            for (inherited i :
                 {inherited::default_action, inherited::ignored, inherited::blocked, inherited::ignored_and_blocked}) {
                cases.push_back({p, i, r});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, BrokenPipe, testing::ValuesIn(every_pipe_case()), pipe_case_name);

// --- streams that fail or make the writer wait ---------------------------

// A hash that cannot be written is an error: one line that says so with the
// system's text, and status 1, never 0 as if the hash had been stored.
struct stream_case {
    std::string name;
    std::function<void()> set_up_stdout;
    int error;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class FailingStdout : public testing::TestWithParam<stream_case> {};

TEST_P(FailingStdout, IsAnErrorWithStatusOne) {
    test::outcome o =
        test::run({.path = exe, .argv = {"tarnwick", "pw"}, .in_child = GetParam().set_up_stdout, .capture_out = false});
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    EXPECT_EQ(o.err, "Error: cannot write the hash: " + std::string(std::strerror(GetParam().error)) + "\n");
}

void stdout_to(const char* path, int flags) {
    int fd = open(path, flags, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        _exit(126);
    }
}

const std::string scratch_file = [] {
    static test::scratch_dir dir;
    return (dir.path() / "hash").string();
}();

INSTANTIATE_TEST_SUITE_P(
    Streams, FailingStdout,
    testing::Values(stream_case{"closed", [] { close(STDOUT_FILENO); }, EBADF},
                    stream_case{"devFull", [] { stdout_to("/dev/full", O_WRONLY); }, ENOSPC},
                    stream_case{"readOnly", [] { stdout_to("/dev/null", O_RDONLY); }, EBADF},
                    // 30 bytes take, the rest is over the limit: not SIGXFSZ,
                    // and not a success with half a hash in the file.
                    stream_case{"fileSizeLimit",
                                [] {
                                    stdout_to(scratch_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
                                    rlimit limit{.rlim_cur = 30, .rlim_max = RLIM_INFINITY};
                                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                                        _exit(126);
                                    }
                                },
                                EFBIG}),
    [](const testing::TestParamInfo<stream_case>& info) { return info.param.name; });

// poll(2) is made with poll or ppoll; newer architectures have only ppoll.
#ifdef SYS_poll
constexpr long poll_call = SYS_poll;
#else
constexpr long poll_call = SYS_ppoll;
#endif

// Starts tarnwick with `pipe` as its standard output.
test::running start_into(test::full_pipe& pipe, const std::vector<std::string>& argv) {
    test::running child = test::start({.path = exe, .argv = argv, .in_child = pipe.as_stdout(), .capture_out = false});
    pipe.started();
    return child;
}

TEST(SlowReader, NonBlockingStdoutIsWaitedOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "seeing the call a process that cannot be dumped waits in (/proc/PID/syscall) needs root";
    }
    test::full_pipe pipe(true);
    test::running child = start_into(pipe, {"tarnwick", "pw"});
    // The hash is ready and the pipe still full: the writer must wait in
    // poll, not give up on EAGAIN.
    EXPECT_TRUE(test::proc::wait_until_in(child.pid, {poll_call, SYS_ppoll})) << "never waited in poll";
    std::string got = pipe.drain();
    test::outcome o = test::finish(child);
    EXPECT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(got.size(), 60U);
    test::expect_hash_of("pw", got);
}

// --- the secret --------------------------------------------------------------

std::string cmdline(pid_t pid) { return test::proc::read(pid, "cmdline"); }

TEST(Secret, PasswordLeavesTheProcessTable) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "seeing the call a process that cannot be dumped waits in (/proc/PID/syscall) needs root";
    }
    const std::string password = "hunter2-very-secret";
    test::full_pipe pipe;
    test::running child = start_into(pipe, {"tarnwick", password, "second"});
    // Sample the command line while bcrypt runs; then, deterministically,
    // while the process waits to write the hash into the full pipe.
    std::vector<std::string> seen;
    for (int i = 0; i < 200 && test::proc::syscall_number(child.pid) != SYS_write; ++i) {
        seen.push_back(cmdline(child.pid));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(test::proc::wait_until_in(child.pid, {SYS_write})) << "never blocked writing the hash";
    std::string blocked = cmdline(child.pid);
    EXPECT_EQ(blocked.find("hunter2"), std::string::npos) << test::printable(blocked);
    // The name alone: not the password's length, nor the further arguments.
    EXPECT_EQ(blocked, std::string("tarnwick\0", 9)) << test::printable(blocked);
    // Every sample while the hash was made shows the test itself before exec,
    // the whole vector before the wipe, or the name alone after it; between
    // the wipe and the area's last byte, the name and NULs. Once blanked, the
    // arguments never come back.
    const std::string whole = std::string("tarnwick\0", 9) + password + std::string("\0second\0", 8);
    const std::string name_alone("tarnwick\0", 9);
    auto blank = [&](const std::string& s) {
        return s.starts_with(name_alone) && s.find_first_not_of('\0', name_alone.size()) == std::string::npos;
    };
    bool blanked = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        bool exec_done = seen[i].starts_with(name_alone);
        EXPECT_TRUE(!exec_done || seen[i] == whole || blank(seen[i]))
            << "sample " << i << ": " << test::printable(seen[i]);
        EXPECT_FALSE(blanked && !blank(seen[i])) << "sample " << i << " showed more than the name again";
        blanked = blanked || blank(seen[i]);
    }
    std::string got = pipe.drain();
    test::outcome o = test::finish(child);
    EXPECT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, got);
}

// The argument area itself, read from the process's memory while it waits to
// write the hash: the name, then nothing of the password or of the further
// arguments, not even one byte of them. The area's last byte is not NUL, so
// that the process table shows the area up to the name's end.
TEST(Secret, TheArgumentAreaHoldsTheNameAlone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of a process that cannot be dumped needs root";
    }
    test::full_pipe pipe;
    test::running child = start_into(pipe, {"tarnwick", "Qv7-password", "further", "arguments"});
    ASSERT_TRUE(test::proc::wait_until_in(child.pid, {SYS_write})) << "never blocked writing the hash";
    // Fields 48 and 49 of stat, counted after the name in parentheses.
    const std::vector<std::string> field = test::proc::stat_fields(child.pid);
    ASSERT_GE(field.size(), 47U) << test::proc::read(child.pid, "stat");
    unsigned long start = std::stoul(field[45]);
    unsigned long end = std::stoul(field[46]);
    const std::expected<std::string, std::string> read = test::proc::read_memory(child.pid, start, end - start);
    std::string hash = pipe.drain();
    test::outcome o = test::finish(child);
    ASSERT_TRUE(read) << read.error();
    const std::string& area = *read;
    ASSERT_EQ(area.size(), end - start) << "the argument area ends early";
    const std::string name("tarnwick\0", 9);
    ASSERT_GT(area.size(), name.size() + 1);
    std::string expected = name + std::string(area.size() - name.size() - 1, '\0') + " ";
    EXPECT_EQ(area, expected) << test::printable(area);
    EXPECT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of("Qv7-password", hash);
}

// Stopped in its last write, the process holds the password nowhere it can
// write: the argument area, its own copy and the library's work area are all
// wiped by then. Root reads the memory even of a process that cannot be dumped.
TEST(Secret, NoCopyLeftInWritableMemory) {
    if (TARNWICK_SANITIZED) {
        // Seen there: the sanitizer runtime's lazily bound calls save the
        // vector registers, a memcpy's password bytes among them, on the
        // stack. The release program is static and the packaged one is
        // linked to bind now: both bind every call at start.
        GTEST_SKIP() << "the sanitizer build's lazy binding leaves register copies on the stack";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of a process that cannot be dumped needs root";
    }
    const std::string password = "Zq9-unique-secret-Kx2";
    test::full_pipe pipe;
    test::running child = start_into(pipe, {"tarnwick", password, "further"});
    ASSERT_TRUE(test::proc::wait_until_in(child.pid, {SYS_write})) << "never blocked writing the hash";

    const test::proc::memory_scan scan = test::proc::scan_writable_memory(
        child.pid, password.size(), [&](std::string_view bytes) { return bytes.find(password) != std::string_view::npos; });
    std::string got = pipe.drain();
    test::outcome o = test::finish(child);
    EXPECT_GT(scan.scanned, 0U) << "no writable mapping could be read: " << scan.unread;
    for (const std::string& where : scan.holding) {
        ADD_FAILURE() << "the password is still in " << where;
    }
    EXPECT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, got);
}

// --- a vanished reader on a socket -------------------------------------------

// A TCP peer that reset the connection: the write fails with ECONNRESET, and
// that is a reader gone as surely as a closed pipe.
TEST(BrokenPipe, PeerResetTheTcpConnection) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0) << std::strerror(errno);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0) << std::strerror(errno);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0) << std::strerror(errno);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(client);
        close(listener);
        // As in a network namespace whose loopback interface is down: binding
        // works, but no route leads to the address.
        if (error == ENETUNREACH) {
            GTEST_SKIP() << "the loopback interface is down: no route to 127.0.0.1";
        }
        FAIL() << "connect: " << std::strerror(error);
    }
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0) << std::strerror(errno);
    // Closing with a zero linger time sends a reset instead of a FIN.
    linger reset{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0) << std::strerror(errno);
    close(peer);
    close(listener);
    pollfd p{.fd = client, .events = POLLOUT, .revents = 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_NE(p.revents & POLLERR, 0) << "the reset has not arrived";

    test::outcome o = test::run({.path = exe,
                                 .argv = {"tarnwick", "pw"},
                                 .in_child =
                                     [client] {
                                         signal(SIGPIPE, SIG_IGN);  // as a server's child might inherit it
                                         if (dup2(client, STDOUT_FILENO) < 0) {
                                             _exit(126);
                                         }
                                     },
                                 .capture_out = false});
    close(client);
    EXPECT_TRUE(o.killed_by(SIGPIPE)) << o.describe();
    EXPECT_EQ(o.err, "");
}

// --- tight limits ---------------------------------------------------------------

// A run under limits, with an environment of the test's choosing: clean, so
// that the runs compare, and padded where the stack must hold as much as a
// long argument would.
test::outcome under_limit(int resource, rlim_t limit, std::vector<std::string> argv, const char* environment_entry) {
    return tarnwick(std::move(argv), [resource, limit, environment_entry] {
        clearenv();
        if (environment_entry != nullptr && putenv(const_cast<char*>(environment_entry)) != 0) {
            _exit(126);
        }
        rlimit r{.rlim_cur = limit, .rlim_max = limit};
        if (setrlimit(resource, &r) != 0) {
            _exit(126);
        }
    });
}

const std::string long_argument(100'000, 'q');
const std::string padding = "PAD=" + std::string(100'000 + 64, 'p');

// The least address space in which the program reaches main with 100,000
// bytes more on its stack: there the usage line comes out.
rlim_t least_address_space_for_main() {
    rlim_t low = 64 * 1024;           // never enough
    rlim_t high = 256 * 1024 * 1024;  // always enough
    while (high - low > 4096) {
        rlim_t middle = (low + high) / 2 / 4096 * 4096;
        test::outcome o = under_limit(RLIMIT_AS, middle, {"tarnwick"}, padding.c_str());
        (o.exited_with(1) && o.err == usage ? high : low) = middle;
    }
    return high;
}

TEST(TightLimits, AddressSpaceJustAboveStartUpNeverAborts) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime reserves far more address space than the program";
    }
    rlim_t least = least_address_space_for_main();
    SCOPED_TRACE("start-up with a 100,000-byte argument needs " + std::to_string(least) + " bytes of address space");
    std::vector<test::printed_hash> hashes;
    for (rlim_t above : {0UL, 4096UL, 16384UL, 65536UL, 262144UL, 1048576UL}) {
        rlim_t limit = least + above;
        test::outcome refused = under_limit(RLIMIT_AS, limit, {"tarnwick", long_argument}, nullptr);
        EXPECT_TRUE(refused.exited_with(1)) << limit << ": " << refused.describe();
        EXPECT_EQ(refused.err, too_long) << limit;
        EXPECT_EQ(refused.err.find("bad_alloc"), std::string::npos) << limit;
        EXPECT_EQ(refused.out, "") << limit;

        test::outcome hashed = under_limit(RLIMIT_AS, limit, {"tarnwick", "pw"}, nullptr);
        ASSERT_TRUE(hashed.exited_with(0)) << limit << ": " << hashed.describe();
        EXPECT_EQ(hashed.err, "") << limit;
        hashes.push_back({.hash = hashed.out, .from = "address space " + std::to_string(limit)});
    }
    test::expect_hashes_of("pw", hashes);
}

TEST(TightLimits, ThirtyTwoKilobytesOfStackHash) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime needs more stack than the program";
    }
    test::outcome o = under_limit(RLIMIT_STACK, 32 * 1024, {"tarnwick", "pw"}, nullptr);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    EXPECT_EQ(o.err, "");
    test::expect_hash_of("pw", o.out);
}

}  // namespace
