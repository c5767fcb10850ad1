// The executable as a distribution would check it, both as the build tree has
// it (a static-pie: address-space randomisation without a dynamic loader) and
// as the Debian package ships it (linked against the C library and libcrypt,
// with dpkg-buildflags' flags alone): position-independent, full RELRO, a
// stack protector and fortified calls in our own code, and no file opened on
// any path but, in the package, the loader's of its shared libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tools.hpp"

namespace {

// Which executable: the build tree's, or the packaged one with the symbols of
// its debug file (it is stripped).
enum class build { tree, package };

#define SKIP_WITHOUT_THE_PACKAGE(which) \
    if ((which) == build::package) {    \
        SKIP_WITHOUT_PACKAGES();        \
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
    SKIP_WITHOUT_THE_PACKAGE(std::get<0>(GetParam()));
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

std::string fact_name(const testing::TestParamInfo<std::tuple<build, elf_fact>>& info) {
    return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// No dynamic loader and no shared library: static.
INSTANTIATE_TEST_SUITE_P(
    Static, ElfFacts,
    testing::Combine(testing::Values(build::tree), testing::Values(
        elf_fact{"NoInterpreter", "-l", R"(^\s*INTERP\b)", false},
        elf_fact{"NoSharedLibraries", "-d", R"(\(NEEDED\))", false})),
    fact_name);

// Started by the system's dynamic loader (its libraries: NeedsOnlyTheCLibraryAndLibcrypt).
INSTANTIATE_TEST_SUITE_P(
    Dynamic, ElfFacts,
    testing::Combine(testing::Values(build::package), testing::Values(
        elf_fact{"Interpreter", "-l", R"(^\s*\[Requesting program interpreter: /\S+\])", true})),
    fact_name);

INSTANTIATE_TEST_SUITE_P(
    Hardened, ElfFacts,
    testing::Combine(both_builds, testing::Values(
        // Position-independent, so the kernel loads it at a random address.
        elf_fact{"TypeIsDyn", "-h", R"(Type:\s+DYN\b)", true},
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
    fact_name);

// The first group of `pattern` in each line of `listing` that it is found in.
std::vector<std::string> found_in_lines(const std::string& listing, const std::regex& pattern) {
    std::istringstream lines(listing);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, pattern)) {
            found.push_back(m[1]);
        }
    }
    return found;
}

// The names in the dynamic section's lines of a kind, e.g. "NEEDED".
std::vector<std::string> dynamic_entries(build which, const std::string& kind) {
    return found_in_lines(readelf(which, "-d"), std::regex(R"(\()" + kind + R"(\)\s+\S+ \S+: \[([^\]]+)\])"));
}

// Nothing of the C++ runtime (libstdc++, libgcc_s): the command throws no
// exception, and what it does not use it must not load.
TEST(PackagedExecutable, NeedsOnlyTheCLibraryAndLibcrypt) {
    SKIP_WITHOUT_THE_PACKAGE(build::package);
    EXPECT_EQ(dynamic_entries(build::package, "NEEDED"), (std::vector<std::string>{"libcrypt.so.1", "libc.so.6"}));
    EXPECT_EQ(dynamic_entries(build::package, "RUNPATH"), std::vector<std::string>{});
    EXPECT_EQ(dynamic_entries(build::package, "RPATH"), std::vector<std::string>{});
}

// The functions a dynamic executable takes from its libraries: the undefined
// FUNC symbols of its dynamic symbol table, without their versions.
std::set<std::string> imported_functions(build which) {
    const std::vector<std::string> names = found_in_lines(
        readelf(which, "--dyn-syms"), std::regex(R"(^\s*\d+:\s+0+\s+\S+\s+FUNC\s+\S+\s+\S+\s+UND\s+([^@\s]+))"));
    return {names.begin(), names.end()};
}

// Linked dynamically, only the program's own code calls into the C library
// (the start-up files it is linked with call no check): what it imports is
// what it calls.
TEST(PackagedExecutable, OurCodeIsStackProtectedAndFortified) {
    SKIP_WITHOUT_THE_PACKAGE(build::package);
    const std::set<std::string> imports = imported_functions(build::package);
    ASSERT_TRUE(imports.contains("crypt_rn")) << testing::PrintToString(imports);
    EXPECT_TRUE(imports.contains("__stack_chk_fail")) << testing::PrintToString(imports);
    // Copies into buffers of known size are checked, at the fortify level
    // the distribution chooses.
    for (const char* checked : {"__memcpy_chk", "__snprintf_chk", "__explicit_bzero_chk"}) {
        EXPECT_TRUE(imports.contains(checked)) << checked << " not in " << testing::PrintToString(imports);
    }
    EXPECT_FALSE(imports.contains("snprintf") || imports.contains("explicit_bzero"))
        << testing::PrintToString(imports);
}

class Executable : public testing::TestWithParam<build> {};

TEST_P(Executable, FileSaysHowItIsLinked) {
    SKIP_WITHOUT_THE_PACKAGE(GetParam());
    std::string description = test::run_tool(FILE_PROGRAM, {"-b", the(GetParam()).path}).out;
    if (GetParam() == build::tree) {
        EXPECT_NE(description.find("static-pie linked"), std::string::npos) << description;
    } else {
        EXPECT_NE(description.find("pie executable"), std::string::npos) << description;
        EXPECT_NE(description.find("dynamically linked"), std::string::npos) << description;
    }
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

// The static executable holds the C library's own objects, which call the
// same checks: its calls are read from the disassembly. The packaged one's
// are its imports (PackagedExecutable).
class StaticExecutable : public testing::TestWithParam<build> {};

TEST_P(StaticExecutable, OurCodeIsStackProtectedAndFortified) {
    SKIP_WITHOUT_THE_PACKAGE(GetParam());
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
INSTANTIATE_TEST_SUITE_P(Builds, StaticExecutable, testing::Values(build::tree),
                         [](const testing::TestParamInfo<build>& info) { return name_of(info.param); });

// Files opened under strace, one test per path through the command.
struct opened_case {
    const char* name;
    std::vector<std::string> argv;
    int status;
};

void PrintTo(const opened_case& c, std::ostream* os) { *os << c.name; }

class OpensNoFileOfItsOwn : public testing::TestWithParam<std::tuple<build, opened_case>> {};

// The lines strace writes for `program` run with `argv` under `options`.
std::vector<std::string> strace_lines(const std::vector<std::string>& options, const std::string& program,
                                      const std::vector<std::string>& argv, int expected_status) {
    test::scratch_dir scratch;
    const std::string log = (scratch.path() / "trace").string();
    std::vector<std::string> command{STRACE_PROGRAM, "-qq", "-o", log};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("--");
    command.push_back(program);
    command.insert(command.end(), argv.begin() + 1, argv.end());
    test::outcome run = test::run({.path = STRACE_PROGRAM, .argv = command});
    EXPECT_TRUE(run.exited_with(expected_status)) << run.describe() << "\n" << run.err;
    std::vector<std::string> lines;
    std::ifstream trace(log);
    for (std::string line; std::getline(trace, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> opens_under_strace(const std::string& program, const std::vector<std::string>& argv,
                                            int expected_status) {
    std::vector<std::string> opens;
    for (const std::string& line :
         strace_lines({"-f", "-e", "trace=open,openat,openat2,creat"}, program, argv, expected_status)) {
        if (line.find("open") != std::string::npos || line.find("creat(") != std::string::npos) {
            opens.push_back(line);
        }
    }
    return opens;
}

// Why strace cannot show what a program asks of the kernel here, if it cannot.
std::optional<std::string> strace_cannot_trace() {
    if (std::string(STRACE_PROGRAM).empty()) {
        ADD_FAILURE() << "strace was not found when the build was configured (tests/run.sh installs it)";
        return "no strace";
    }
    test::scratch_dir scratch;
    const std::string probe = (scratch.path() / "probe").string();
    test::outcome can_trace =
        test::run({.path = STRACE_PROGRAM, .argv = {STRACE_PROGRAM, "-o", probe, "--", "/bin/true"}});
    if (!can_trace.exited_with(0)) {
        return "strace cannot trace here (no ptrace permission?): " + can_trace.err;
    }
    // The trace must be able to see an open at all, or its silence means nothing.
    if (opens_under_strace(FILE_PROGRAM, {"file", "/dev/null"}, 0).empty()) {
        ADD_FAILURE() << "strace showed no open for a program that opens files";
        return "strace sees no open";
    }
    return std::nullopt;
}

// What the dynamic loader opens before the program runs, as patterns of the
// file's path: its cache of library paths, then each library the executable
// needs, by that name. The static executable has no loader.
std::vector<std::string> loader_opens(build which) {
    if (which == build::tree) {
        return {};
    }
    std::vector<std::string> paths{R"(/etc/ld\.so\.cache)"};
    for (const std::string& needed : dynamic_entries(which, "NEEDED")) {
        paths.push_back("/\\S+/" + std::regex_replace(needed, std::regex(R"([.+])"), R"(\$&)"));
    }
    return paths;
}

TEST_P(OpensNoFileOfItsOwn, OnThisPath) {
    SKIP_WITHOUT_THE_PACKAGE(std::get<0>(GetParam()));
    if (auto why = strace_cannot_trace()) {
        GTEST_SKIP() << *why;
    }
    const auto& [which, c] = GetParam();
    const std::vector<std::string> opens = opens_under_strace(the(which).path, c.argv, c.status);
    const std::vector<std::string> wanted = loader_opens(which);
    ASSERT_EQ(opens.size(), wanted.size()) << testing::PrintToString(opens);
    for (std::size_t i = 0; i < opens.size(); ++i) {
        // strace -f puts the process id first; each file is read, not written.
        const std::regex read_only(R"((\d+ +)?openat\(AT_FDCWD, ")" + wanted[i] +
                                   R"(", O_RDONLY\|O_CLOEXEC\) = \d+)");
        EXPECT_TRUE(std::regex_match(opens[i], read_only)) << opens[i] << "\nis not the loader's open of " << wanted[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpensNoFileOfItsOwn,
    testing::Combine(both_builds,
                     testing::Values(opened_case{"Hash", {"tarnwick", "correct horse battery staple"}, 0},
                                     opened_case{"Usage", {"tarnwick"}, 1},
                                     opened_case{"TooLong", {"tarnwick", std::string(73, 'x')}, 1})),
    [](const testing::TestParamInfo<std::tuple<build, opened_case>>& info) {
        return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Once the random source has failed, the fatal report asks the kernel for
// nothing but its writes, once the wipe has measured the stack: no file
// opened, no memory mapped or taken for the heap (glibc's backtrace() loads
// libgcc_s with malloc's memory and mmap).
// Every getrandom call fails, as under a seccomp policy that refuses it.
class FatalReport : public testing::TestWithParam<build> {};

TEST_P(FatalReport, AsksForNoFileAndNoMemory) {
    SKIP_WITHOUT_THE_PACKAGE(GetParam());
    if (auto why = strace_cannot_trace()) {
        GTEST_SKIP() << *why;
    }
    const std::vector<std::string> lines =
        strace_lines({"-s", "64", "-e", "inject=getrandom:error=EPERM"}, the(GetParam()).path, {"tarnwick", "pw"}, 2);
    // The command's own read is the last; the report begins at once. Root's
    // strace shows what each write holds; another user's may not read the
    // memory of the command, which cannot be dumped, and shows its address.
    const auto last_read = std::find_if(lines.rbegin(), lines.rend(),
                                        [](const std::string& line) { return line.starts_with("getrandom("); });
    ASSERT_NE(last_read, lines.rend()) << "no getrandom call in:\n" << testing::PrintToString(lines);
    EXPECT_TRUE(last_read->ends_with("= -1 EPERM (Operation not permitted) (INJECTED)")) << *last_read;
    // First the wipe of the stack below, which asks mincore how far it is
    // mapped, and then the report.
    const std::regex measures_the_stack(R"(mincore\(0x[0-9a-f]+, \d+, .*\) += (0|-1 ENOMEM .*))");
    const auto first_line = std::find_if(last_read.base(), lines.end(),
                                         [&](const std::string& line) { return !std::regex_match(line, measures_the_stack); });
    ASSERT_NE(first_line, lines.end()) << "nothing after the failed read";
    if (!first_line->starts_with("write(2, 0x")) {
        EXPECT_TRUE(first_line->starts_with(R"(write(2, "fatal error: failed to read random data: )"))
            << "not the report's first line: " << *first_line;
    }
    // The report's lines, then the exit. The unwinder's one-time set-up
    // (pthread_once) wakes whoever waits for it: nobody, in one thread.
    const std::regex asks_nothing(
        R"(write\(2, (".*|0x[0-9a-f]+), \d+\) += \d+|futex\(0x[0-9a-f]+, FUTEX_WAKE_PRIVATE, \d+\) += 0|exit_group\(2\) += \?)");
    std::vector<std::string> asked;
    std::size_t writes = 0;
    for (auto line = first_line; line != lines.end(); ++line) {
        if (!std::regex_match(*line, asks_nothing)) {
            asked.push_back(*line);
        }
        writes += line->starts_with("write(") ? 1 : 0;
    }
    EXPECT_EQ(asked, std::vector<std::string>{}) << "after the failure, in:\n" << testing::PrintToString(lines);
    EXPECT_TRUE(lines.back().starts_with("exit_group(2)")) << lines.back();
    // The first line, the build-id and at least main's frame and fill's.
    EXPECT_GE(writes, 4U);
}

INSTANTIATE_TEST_SUITE_P(Builds, FatalReport, both_builds,
                         [](const testing::TestParamInfo<build>& info) { return name_of(info.param); });

}  // namespace
