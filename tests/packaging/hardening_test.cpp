// The executable as a distribution would check it, both as the build tree has
// it and as the Debian package ships it (built with dpkg-buildflags' flags as
// well as the project's): a static-pie (address-space randomisation without a
// dynamic loader), full RELRO, a stack protector and fortified calls in our
// own code, and no file opened on any path.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/packaging/tools.hpp"

namespace {

// Which executable: the build tree's, or the packaged one with the symbols of
// its debug file (it is stripped).
enum class build { tree, package };

#define SKIP_UNLESS_RELEASE(which)                                                                     \
    if (!TARNWICK_STATIC) {                                                                            \
        GTEST_SKIP() << "the sanitizer build is dynamic and instrumented; hardening is a fact of the " \
                        "release build";                                                               \
    }                                                                                                  \
    if ((which) == build::package) {                                                                   \
        SKIP_WITHOUT_PACKAGES();                                                                       \
    }

struct executable {
    std::string path;
    std::string symbols;  // an ELF file with the executable's symbol table
};

executable the(build which) {
    if (which == build::tree) {
        return {TARNWICK_EXE, TARNWICK_EXE};
    }
    const test::debian_packages& p = test::packages();
    return {p.exe.string(), (p.root / test::debug_file_for(test::build_id(p.exe))).string()};
}

std::string name_of(build which) { return which == build::tree ? "BuildTree" : "Package"; }

void PrintTo(build which, std::ostream* os) { *os << name_of(which); }

const auto both_builds = testing::Values(build::tree, build::package);

std::string readelf(build which, const std::string& option) {
    return test::run_tool(READELF_PROGRAM, {"-W", option, the(which).path}).out;
}

struct elf_fact {
    const char* name;
    const char* readelf_option;
    const char* pattern;  // ECMAScript, searched line by line
    bool present;
};

void PrintTo(const elf_fact& fact, std::ostream* os) { *os << fact.name; }

class ElfFacts : public testing::TestWithParam<std::tuple<build, elf_fact>> {};

TEST_P(ElfFacts, Hold) {
    SKIP_UNLESS_RELEASE(std::get<0>(GetParam()));
    const auto& [which, fact] = GetParam();
    const std::string listing = readelf(which, fact.readelf_option);
    ASSERT_FALSE(listing.empty());
    std::istringstream lines(listing);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, std::regex(fact.pattern))) {
            found = true;
        }
    }
    EXPECT_EQ(found, fact.present) << "readelf " << fact.readelf_option << ":\n" << listing;
}

INSTANTIATE_TEST_SUITE_P(
    StaticPie, ElfFacts,
    testing::Combine(both_builds, testing::Values(
        // Position-independent, so the kernel loads it at a random address.
        elf_fact{"TypeIsDyn", "-h", R"(Type:\s+DYN\b)", true},
        // No dynamic loader and no shared library: static.
        elf_fact{"NoInterpreter", "-l", R"(^\s*INTERP\b)", false},
        elf_fact{"NoSharedLibraries", "-d", R"(\(NEEDED\))", false},
        // Full RELRO: relocated data made read-only, every binding done at start.
        elf_fact{"RelroSegment", "-l", R"(^\s*GNU_RELRO\b)", true},
        elf_fact{"BindNow", "-d", R"(\(FLAGS\)\s+.*\bBIND_NOW\b)", true},
        elf_fact{"Flags1Now", "-d", R"(\(FLAGS_1\)\s+Flags:.*\bNOW\b)", true},
        elf_fact{"Flags1Pie", "-d", R"(\(FLAGS_1\)\s+Flags:.*\bPIE\b)", true},
        // The stack is not executable.
        elf_fact{"StackNotExecutable", "-l", R"(^\s*GNU_STACK\s.*\sRW\s)", true},
        elf_fact{"NoExecutableStack", "-l", R"(^\s*GNU_STACK\s.*\sRWE\s)", false},
        // No text relocations, which would make code writable at start.
        elf_fact{"NoTextRelocations", "-d", R"(\(TEXTREL\))", false})),
    [](const testing::TestParamInfo<std::tuple<build, elf_fact>>& info) {
        return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

class Executable : public testing::TestWithParam<build> {};

TEST_P(Executable, FileSaysStaticPie) {
    SKIP_UNLESS_RELEASE(GetParam());
    std::string description = test::run_tool(FILE_PROGRAM, {"-b", the(GetParam()).path}).out;
    EXPECT_NE(description.find("static-pie linked"), std::string::npos) << description;
}

// Functions by start address, from the symbol table: FUNC lines of readelf -s.
// Aliases share an address (__stack_chk_fail and __stack_chk_fail_local).
std::multimap<std::uint64_t, std::string> functions_of(const std::string& symbols) {
    std::istringstream table(test::run_tool(READELF_PROGRAM, {"-W", "-s", "-C", symbols}).out);
    const std::regex func(R"(^\s*\d+:\s+([0-9a-f]+)\s+\S+\s+FUNC\s+\S+\s+\S+\s+\S+\s+(.+)$)");
    std::multimap<std::uint64_t, std::string> functions;
    for (std::string line; std::getline(table, line);) {
        std::smatch m;
        if (std::regex_match(line, m, func)) {
            functions.emplace(std::stoull(m[1], nullptr, 16), m[2]);
        }
    }
    return functions;
}

// The target's call instructions as objdump writes them: call on x86, a
// branch with link elsewhere. Empty where none is known.
#if defined(__x86_64__) || defined(__i386__)
constexpr const char* call_instruction = "call";
#elif defined(__aarch64__) || defined(__arm__) || defined(__powerpc__)
constexpr const char* call_instruction = "bl";
#elif defined(__s390x__)
constexpr const char* call_instruction = "brasl";
#elif defined(__riscv) || defined(__mips__)
constexpr const char* call_instruction = "jal";
#else
constexpr const char* call_instruction = "";
#endif

// The functions that each function of our own (main and platform::...) calls,
// from the disassembly, with call targets named by the symbol table: libc's
// own objects call the same checks, so their presence in the file alone
// proves nothing about how our code was compiled.
std::set<std::string> calls_from_our_code(const executable& exe) {
    const std::multimap<std::uint64_t, std::string> functions = functions_of(exe.symbols);
    const auto function_at = [&](std::uint64_t address) -> const std::string* {
        auto after = functions.upper_bound(address);
        return after == functions.begin() ? nullptr : &std::prev(after)->second;
    };
    std::istringstream disassembly(
        test::run_tool(OBJDUMP_PROGRAM, {"-d", "-j", ".text", "--no-show-raw-insn", exe.path}).out);
    // A stripped file gives the target as "0x..." and no name.
    const std::regex call(R"(^\s*([0-9a-f]+):\s+)" + std::string(call_instruction) + R"(\s+(?:0x)?([0-9a-f]+)\b)");
    std::set<std::string> calls;
    for (std::string line; std::getline(disassembly, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) {
            continue;
        }
        const std::string* caller = function_at(std::stoull(m[1], nullptr, 16));
        if (caller == nullptr || !(*caller == "main" || caller->starts_with("platform::"))) {
            continue;
        }
        // Only a call to a function's first byte names it.
        auto [first, last] = functions.equal_range(std::stoull(m[2], nullptr, 16));
        for (auto callee = first; callee != last; ++callee) {
            calls.insert(callee->second.substr(0, callee->second.find('(')));
        }
    }
    return calls;
}

TEST_P(Executable, OurCodeIsStackProtectedAndFortified) {
    SKIP_UNLESS_RELEASE(GetParam());
    if (std::string_view(call_instruction).empty()) {
        GTEST_SKIP() << "no call instruction is known for this target's disassembly";
    }
    const std::set<std::string> calls = calls_from_our_code(the(GetParam()));
    // platform::bcrypt calls the library: else the disassembly was not understood.
    ASSERT_TRUE(calls.contains("crypt_rn")) << calls.size() << " callees found in our code: " << testing::PrintToString(calls) << functions_of(the(GetParam()).symbols).size();
    // -fstack-protector-strong: functions with local arrays check their canary.
    EXPECT_TRUE(calls.contains("__stack_chk_fail"));
    // -D_FORTIFY_SOURCE=2: copies into buffers of known size are checked.
    EXPECT_TRUE(calls.contains("__memcpy_chk"));
    EXPECT_TRUE(calls.contains("__snprintf_chk") || calls.contains("___snprintf_chk"));
    EXPECT_TRUE(calls.contains("__explicit_bzero_chk"));
    // And no unchecked snprintf is left beside them. A copy that the compiler
    // proves in bounds stays a plain memcpy (on i386, the bounded copies of
    // the message buffers; on x86-64 memcpy goes through the IFUNC table,
    // whose entries have no name here).
    EXPECT_FALSE(calls.contains("snprintf"));
}

INSTANTIATE_TEST_SUITE_P(Builds, Executable, both_builds,
                         [](const testing::TestParamInfo<build>& info) { return name_of(info.param); });

// Files opened under strace, one test per path through the command.
struct opened_case {
    const char* name;
    std::vector<std::string> argv;
    int status;
};

void PrintTo(const opened_case& c, std::ostream* os) { *os << c.name; }

class OpensNoFile : public testing::TestWithParam<std::tuple<build, opened_case>> {};

std::vector<std::string> opens_under_strace(const std::string& program, const std::vector<std::string>& argv,
                                            int expected_status) {
    test::scratch_dir scratch;
    const std::string log = (scratch.path() / "trace").string();
    std::vector<std::string> command{STRACE_PROGRAM, "-f", "-qq", "-e", "trace=open,openat,openat2,creat",
                                     "-o",           log,  "--",  program};
    command.insert(command.end(), argv.begin() + 1, argv.end());
    test::outcome run = test::run_program(STRACE_PROGRAM, command);
    EXPECT_TRUE(run.exited_with(expected_status)) << run.describe() << "\n" << run.err;
    std::vector<std::string> opens;
    std::ifstream trace(log);
    for (std::string line; std::getline(trace, line);) {
        if (line.find("open") != std::string::npos || line.find("creat(") != std::string::npos) {
            opens.push_back(line);
        }
    }
    return opens;
}

TEST_P(OpensNoFile, OnThisPath) {
    SKIP_UNLESS_RELEASE(std::get<0>(GetParam()));
    if (std::string(STRACE_PROGRAM).empty()) {
        FAIL() << "strace was not found when the build was configured (tests/run.sh installs it)";
    }
    // The trace must be able to see an open at all, or its silence means nothing.
    test::scratch_dir scratch;
    const std::string probe = (scratch.path() / "probe").string();
    test::outcome can_trace = test::run_program(STRACE_PROGRAM, {STRACE_PROGRAM, "-o", probe, "--", "/bin/true"});
    if (!can_trace.exited_with(0)) {
        GTEST_SKIP() << "strace cannot trace here (no ptrace permission?): " << can_trace.err;
    }
    const std::vector<std::string> seen = opens_under_strace(FILE_PROGRAM, {"file", "/dev/null"}, 0);
    ASSERT_FALSE(seen.empty()) << "strace showed no open for a program that opens files";

    const auto& [which, c] = GetParam();
    EXPECT_EQ(opens_under_strace(the(which).path, c.argv, c.status), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpensNoFile,
    testing::Combine(both_builds,
                     testing::Values(opened_case{"Hash", {"tarnwick", "correct horse battery staple"}, 0},
                                     opened_case{"Usage", {"tarnwick"}, 1},
                                     opened_case{"TooLong", {"tarnwick", std::string(73, 'x')}, 1})),
    [](const testing::TestParamInfo<std::tuple<build, opened_case>>& info) {
        return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
