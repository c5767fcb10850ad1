// The standard streams as callers hand them over: a descriptor whose write
// takes nothing, and a standard error whose reader has gone, under each way
// of inheriting SIGPIPE.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fault/fault_fixture.hpp"
#include "tests/support/hash_checks.hpp"

namespace fault {
namespace {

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

// The warning goes into a pipe nobody reads: whatever the caller made of
// SIGPIPE, the run goes on waiting and the hash follows.
TEST_P(ClosedStandardError, TheWarningIsIgnoredAndTheHashFollows) {
    const std::string password = "nobody listens";
    std::vector<std::string> faults = {pool_ready_after(2000), timed_waits_at_once};
    faults.insert(faults.end(), GetParam().faults.begin(), GetParam().faults.end());
    test::launch l = under(faults, {"tarnwick", password});
    l.capture_err = false;
    l.in_child = stderr_to_closed_pipe;
    test::outcome o = test::run(l);
    ASSERT_TRUE(o.exited_with(0)) << o.describe();
    test::expect_hash_of(password, o.out);
    // The watcher's minute was up, so the warning was due, and the run
    // waited on for the pool.
    std::vector<call> seen = calls();
    std::vector<call> sleeps = all_of_kind(seen, "sleep");
    ASSERT_EQ(sleeps.size(), 1U) << describe(seen);
    EXPECT_EQ(sleeps[0].action, "expire") << describe(seen);
    std::vector<call> r = reads(seen);
    ASSERT_EQ(r.size(), 2U) << describe(seen);
    EXPECT_TRUE(r[1].blocking_read() && r[1].held()) << describe(seen);
    std::optional<double> released = release_time(seen);
    ASSERT_TRUE(released) << describe(seen);
    EXPECT_GT(*released, sleeps[0].t) << describe(seen);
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


// --- an error that close reports --------------------------------------------

// A file system may report a failed write only when the file is closed (NFS,
// a quota): the hash went to the descriptor, but did not get out, and a
// script must not take it for one that did.
struct close_case {
    std::string name;
    std::string error;  // what close(1) answers
    std::string text;   // strerror of it
};

void PrintTo(const close_case& c, std::ostream* os) { *os << c.name; }

class CloseFails : public Faults, public testing::WithParamInterface<close_case> {};

TEST_P(CloseFails, IsAFailedWrite) {
    const close_case& c = GetParam();
    test::outcome o = test::run(under({"--fail=close:" + c.error + ":1"}, {"tarnwick", "pw"}));
    EXPECT_TRUE(o.exited_with(1)) << o.describe();
    test::expect_hash_of("pw", o.out);
    EXPECT_EQ(o.err, "Error: cannot write the hash: " + c.text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, CloseFails,
                         testing::Values(close_case{"io", "EIO", "Input/output error"},
                                         // Closed all the same, and not asked again.
                                         close_case{"interrupted", "EINTR", "Interrupted system call"},
                                         close_case{"quota", "EDQUOT", "Disk quota exceeded"},
                                         close_case{"full", "ENOSPC", "No space left on device"}),
                         [](const testing::TestParamInfo<close_case>& info) { return info.param.name; });

}  // namespace
}  // namespace fault
