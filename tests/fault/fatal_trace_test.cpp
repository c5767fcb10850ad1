// The fatal report of a random source that fails: status 2, its first line,
// and the trace after it that a reader turns into functions with the debug
// file; in secure mode the first line alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fault/fault_fixture.hpp"

namespace fault {
namespace {

struct failure_case {
    std::string name;
    std::vector<std::string> faults;
    int error;  // whose text ends the report's first line
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class RandomSourceFails : public Faults, public testing::WithParamInterface<failure_case> {};

TEST_P(RandomSourceFails, ReportsWithATraceAndExitsTwo) {
    // Failing opens by path means reading the path out of the command's memory.
    if (auto why = launcher_cannot_look(); why && std::ranges::any_of(GetParam().faults, [](const std::string& f) {
                                                 return f.starts_with("--open-prefix=");
                                             })) {
        GTEST_SKIP() << *why;
    }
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

}  // namespace
}  // namespace fault
