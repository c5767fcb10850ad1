#include "platform/stream_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/scripted_write.hpp"

namespace {

using platform::stream::write_all;

// Each write takes at most the next step's bytes (negative: that errno).
struct fake_stream {
    std::deque<int> writes;     // bytes to take, or -errno
    std::deque<int> polls;      // 0: ready, or -errno
    std::string received;
    int poll_calls = 0;
};

fake_stream* scripted = nullptr;

ssize_t scripted_write(int, const void* buf, std::size_t len) {
    return test::scripted_write(scripted->writes, scripted->received, buf, len);
}

int scripted_poll(pollfd* fds, nfds_t, int timeout) {
    ++scripted->poll_calls;
    EXPECT_EQ(fds[0].events, POLLOUT);
    EXPECT_EQ(timeout, -1);
    int r = scripted->polls.empty() ? 0 : scripted->polls.front();
    if (!scripted->polls.empty()) {
        scripted->polls.pop_front();
    }
    if (r < 0) {
        errno = -r;
        return -1;
    }
    fds[0].revents = POLLOUT;
    return 1;
}

// As the kernel's: the descriptor is freed whatever the answer, and a second
// close of it answers EBADF.
int scripted_close(int);

constexpr platform::stream::system_calls scripted_calls = {
    .write = scripted_write, .poll = scripted_poll, .close = scripted_close};

struct write_case {
    std::string name;
    std::deque<int> writes;
    std::deque<int> polls;
    int expected_error;  // 0: every byte arrives
    int expected_polls;
};

void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

class WriteAll : public testing::TestWithParam<write_case> {};

TEST_P(WriteAll, DeliversEveryByteOrReportsTheError) {
    const write_case& c = GetParam();
    fake_stream s{.writes = c.writes, .polls = c.polls, .received = {}, .poll_calls = 0};
    scripted = &s;
    const std::string text = "$2a$10$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVW";
    auto r = write_all(1, text, scripted_calls);
    scripted = nullptr;
    if (c.expected_error == 0) {
        ASSERT_TRUE(r.has_value()) << std::strerror(r.error());
        EXPECT_EQ(s.received, text);
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected_error);
        EXPECT_TRUE(text.starts_with(s.received));
    }
    EXPECT_EQ(s.poll_calls, c.expected_polls);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, WriteAll,
    testing::Values(write_case{"whole", {}, {}, 0, 0},
                    write_case{"partial", {1, 7, 20}, {}, 0, 0},
                    // A write that takes nothing would take nothing again:
                    // asking once more would succeed here, and spin forever
                    // on a real descriptor that keeps answering 0.
                    write_case{"noProgress", {5, 0}, {}, ENOSPC, 0},
                    write_case{"interrupted", {-EINTR, 5, -EINTR, -EINTR}, {}, 0, 0},
                    write_case{"notReady", {10, -EAGAIN, -EAGAIN, 3}, {}, 0, 2},
                    write_case{"pollInterrupted", {-EAGAIN}, {-EINTR, 0}, 0, 2},
                    write_case{"pollFails", {-EAGAIN}, {-ENOMEM}, ENOMEM, 1},
                    write_case{"brokenPipe", {4, -EPIPE}, {}, EPIPE, 0},
                    write_case{"full", {-ENOSPC}, {}, ENOSPC, 0},
                    write_case{"closed", {-EBADF}, {}, EBADF, 0}),
    [](const testing::TestParamInfo<write_case>& info) { return info.param.name; });

// Every call that keeps being interrupted, with no byte getting out, is
// given up after as many interruptions in a row as the caller allows.
TEST(WriteAll, GivesUpAfterTheInterruptionsAllowed) {
    fake_stream s;
    s.writes = {4, -EINTR, -EINTR, -EAGAIN, -EINTR, -EINTR};
    s.polls = {-EINTR, -EINTR};
    scripted = &s;
    auto r = write_all(1, std::string_view("0123456789"), scripted_calls, 3);
    scripted = nullptr;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EINTR);
    EXPECT_EQ(s.received, "0123") << "the bytes before the interruptions are out";
    EXPECT_EQ(s.poll_calls, 2) << "a poll's interruption counts as one of them";
}

TEST(WriteAll, BeginsItsPatienceAnewWithEachByteOut) {
    fake_stream s;
    s.writes = {-EINTR, -EINTR, 1, -EINTR, -EINTR, 1, -EINTR, -EINTR, 100};
    scripted = &s;
    auto r = write_all(1, std::string_view("0123456789"), scripted_calls, 2);
    scripted = nullptr;
    ASSERT_TRUE(r.has_value()) << std::strerror(r.error());
    EXPECT_EQ(s.received, "0123456789");
}

// The descriptor closed once: what the kernel answers is the answer, and an
// interrupted close is not asked again, for the kernel has freed the
// descriptor and a second close could close another thread's new file.
struct close_case {
    std::string name;
    int answer;    // what the first close answers: 0 or an errno
    int expected;  // 0: no failure
};

void PrintTo(const close_case& c, std::ostream* os) { *os << c.name; }

int close_answer = 0;
int closes = 0;

int scripted_close(int) {
    if (++closes > 1) {
        errno = EBADF;
        return -1;
    }
    if (close_answer != 0) {
        errno = close_answer;
        return -1;
    }
    return 0;
}

class CloseWritten : public testing::TestWithParam<close_case> {};

TEST_P(CloseWritten, ClosesOnceAndReportsWhatTheKernelAnswered) {
    close_answer = GetParam().answer;
    closes = 0;
    auto r = platform::stream::close_written(1, scripted_calls);
    EXPECT_EQ(closes, 1) << "a descriptor is closed once";
    if (GetParam().expected == 0) {
        EXPECT_TRUE(r.has_value()) << std::strerror(r.error());
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseWritten,
                         testing::Values(close_case{"closed", 0, 0}, close_case{"interrupted", EINTR, EINTR},
                                         close_case{"io", EIO, EIO}, close_case{"quota", EDQUOT, EDQUOT},
                                         close_case{"neverOpen", EBADF, 0}),
                         [](const testing::TestParamInfo<close_case>& info) { return info.param.name; });

// A real non-blocking pipe, full before the write starts, drained slowly by
// a reader: the writer waits instead of dropping bytes.
TEST(WriteAllPipe, NonBlockingFullPipeIsWaitedOn) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    std::string filler;
    for (;;) {
        char block[4096] = {};
        ssize_t n = write(p[1], block, sizeof block);
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        filler.append(block, static_cast<std::size_t>(n));
    }
    std::string text(100'000, 'h');
    std::string drained;
    std::thread reader([&] {
        usleep(50'000);
        for (;;) {
            char buf[1000];
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) {
                drained.append(buf, static_cast<std::size_t>(n));
                usleep(100);
                continue;
            }
            if (n == 0) {
                return;
            }
            if (errno != EAGAIN && errno != EINTR) {
                return;
            }
            pollfd pf{.fd = p[0], .events = POLLIN, .revents = 0};
            poll(&pf, 1, -1);
        }
    });
    auto r = write_all(p[1], text);
    close(p[1]);
    reader.join();
    close(p[0]);
    ASSERT_TRUE(r.has_value()) << std::strerror(r.error());
    EXPECT_EQ(drained.size(), filler.size() + text.size());
    EXPECT_EQ(drained.substr(filler.size()), text);
}

// A vanished reader ends the process by SIGPIPE whatever it inherited; the
// default is restored and the signal unblocked.
enum class inherited { default_action, ignored, blocked, ignored_and_blocked };

void PrintTo(inherited i, std::ostream* os) { *os << static_cast<int>(i); }

std::string inherited_name(const testing::TestParamInfo<inherited>& info) {
    constexpr std::array<const char*, 4> names = {"defaultAction", "ignored", "blocked", "ignoredAndBlocked"};
    return names.at(static_cast<std::size_t>(info.param));
}

class BrokenPipe : public testing::TestWithParam<inherited> {};

TEST_P(BrokenPipe, EndsBySigpipe) {
    EXPECT_EXIT(
        {
            if (GetParam() == inherited::ignored || GetParam() == inherited::ignored_and_blocked) {
                signal(SIGPIPE, SIG_IGN);
            }
            if (GetParam() == inherited::blocked || GetParam() == inherited::ignored_and_blocked) {
                sigset_t s;
                sigemptyset(&s);
                sigaddset(&s, SIGPIPE);
                sigprocmask(SIG_BLOCK, &s, nullptr);
            }
            platform::stream::see_write_failures();
            int p[2];
            if (pipe(p) != 0) {
                _exit(3);
            }
            close(p[0]);
            [[maybe_unused]] auto r = platform::stream::write_or_die_of_broken_pipe(p[1], "text\n");
            _exit(4);  // not reached
        },
        testing::KilledBySignal(SIGPIPE), "");
}

INSTANTIATE_TEST_SUITE_P(Inherited, BrokenPipe,
                         testing::Values(inherited::default_action, inherited::ignored, inherited::blocked,
                                         inherited::ignored_and_blocked),
                         inherited_name);

TEST(BrokenPipe, SeenAsAnErrorOnceIgnored) {
    // What lets the random source's warning survive a closed pipe: after
    // see_write_failures, a plain write_all returns EPIPE and the process lives.
    EXPECT_EXIT(
        {
            platform::stream::see_write_failures();
            int p[2];
            if (pipe(p) != 0) {
                _exit(3);
            }
            close(p[0]);
            auto r = write_all(p[1], std::string_view("x"));
            _exit(!r && r.error() == EPIPE ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WriteFailures, PastTheFileSizeLimitIsAnError) {
    // Not SIGXFSZ, which would end the process with a core and leave a
    // truncated text behind as if it had been written.
    test::scratch_dir dir;
    std::string path = (dir.path() / "out").string();
    auto body = [&] {
        platform::stream::see_write_failures();
        rlimit small{.rlim_cur = 3, .rlim_max = RLIM_INFINITY};
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || setrlimit(RLIMIT_FSIZE, &small) != 0) {
            _exit(3);
        }
        auto r = platform::stream::write_or_die_of_broken_pipe(fd, "text\n");
        _exit(!r && r.error() == EFBIG ? 0 : 5);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// Every failure but a vanished reader comes back to the caller, with its errno.
struct failure_case {
    std::string name;
    int (*open_target)();  // the descriptor to write to
    int error;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class OtherFailures : public testing::TestWithParam<failure_case> {};

TEST_P(OtherFailures, ComeBackAsTheirErrno) {
    EXPECT_EXIT(
        {
            platform::stream::see_write_failures();
            auto r = platform::stream::write_or_die_of_broken_pipe(GetParam().open_target(), "text\n");
            _exit(!r && r.error() == GetParam().error ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, OtherFailures,
    testing::Values(failure_case{"devFull", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
                    failure_case{"closed", [] { return -1; }, EBADF},
                    failure_case{"readOnly", [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF}),
    [](const testing::TestParamInfo<failure_case>& info) { return info.param.name; });

// A socket's own errors are a vanished reader only on the socket type that
// gives them so: ECONNRESET where a peer can reset a connection (a stream
// socket), ECONNREFUSED where a connected peer's socket has gone (a datagram
// socket). The write is faked, the socket is real.
struct socket_error_case {
    std::string name;
    int error;
    int socket_type;  // 0: a pipe
    bool dies;
};

void PrintTo(const socket_error_case& c, std::ostream* os) { *os << c.name; }

class SocketErrors : public testing::TestWithParam<socket_error_case> {};

int scripted_error = 0;

ssize_t failing_write(int, const void*, std::size_t) {
    errno = scripted_error;
    return -1;
}

TEST_P(SocketErrors, AreAVanishedReaderOnlyOnTheirSocketType) {
    const socket_error_case& c = GetParam();
    auto body = [&] {
        platform::stream::see_write_failures();
        int fds[2];
        if ((c.socket_type == 0 ? pipe(fds) : socketpair(AF_UNIX, c.socket_type, 0, fds)) != 0) {
            _exit(3);
        }
        platform::stream::system_calls calls = platform::stream::os;
        scripted_error = c.error;
        calls.write = failing_write;
        auto r = platform::stream::write_or_die_of_broken_pipe(fds[1], "text\n", calls);
        _exit(!r && r.error() == c.error ? 0 : 5);
    };
    if (c.dies) {
        EXPECT_EXIT(body(), testing::KilledBySignal(SIGPIPE), "");
    } else {
        EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SocketErrors,
                         testing::Values(socket_error_case{"resetStreamSocket", ECONNRESET, SOCK_STREAM, true},
                                         socket_error_case{"resetDatagramSocket", ECONNRESET, SOCK_DGRAM, false},
                                         socket_error_case{"resetSeqpacketSocket", ECONNRESET, SOCK_SEQPACKET, false},
                                         socket_error_case{"resetPipe", ECONNRESET, 0, false},
                                         socket_error_case{"refusedDatagramSocket", ECONNREFUSED, SOCK_DGRAM, true},
                                         socket_error_case{"refusedStreamSocket", ECONNREFUSED, SOCK_STREAM, false},
                                         socket_error_case{"refusedSeqpacketSocket", ECONNREFUSED, SOCK_SEQPACKET, false},
                                         socket_error_case{"refusedPipe", ECONNREFUSED, 0, false}),
                         [](const testing::TestParamInfo<socket_error_case>& info) { return info.param.name; });

}  // namespace
