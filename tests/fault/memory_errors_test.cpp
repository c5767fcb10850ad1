// Memory errors under valgrind: the release executable on its main paths, a
// failing random source and the device fallback among them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fault/fault_fixture.hpp"
#include "tests/support/hash_checks.hpp"

namespace fault {
namespace {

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
}  // namespace fault
