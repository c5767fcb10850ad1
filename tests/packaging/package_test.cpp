// The command as cmake --install lays it out and as the Debian packages ship
// it: the expected files with the same modes whatever the umask, fields from
// the project, a stripped executable that works where it lands, and a
// debug-symbols package that resolves its fatal trace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tools.hpp"
#include "tests/support/hash_checks.hpp"

namespace {

namespace fs = std::filesystem;

const std::string password = "correct horse battery staple";

// The release build is what gets installed and shipped; the sanitizer build
// links the sanitizer runtimes dynamically and is no product.
void expect_runs(const fs::path& exe) {
    test::outcome run = test::run({.path = exe.string(), .argv = {"tarnwick", password}});
    ASSERT_TRUE(run.exited_with(0)) << run.describe();
    EXPECT_EQ(run.err, "");
    test::expect_hash_of(password, run.out);
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// cmake --install under a umask that would leave directories drwx------.
class Install : public testing::TestWithParam<mode_t> {};

TEST_P(Install, PutsTheCommandAndItsManualPageUnderThePrefixWithFixedModes) {
    test::scratch_dir scratch;
    const fs::path prefix = scratch.path() / "prefix with space";
    const mode_t mask = GetParam();
    test::outcome install = test::run({.path = CMAKE_PROGRAM,
                                       .argv = {CMAKE_PROGRAM, "--install", TARNWICK_BUILD_DIR, "--prefix",
                                                prefix.string()},
                                       .in_child = [mask] { umask(mask); },
                                       .capture_out = true,
                                       .capture_err = true});
    ASSERT_TRUE(install.exited_with(0)) << install.describe() << "\n" << install.err;

    EXPECT_EQ(test::files_under(prefix), (std::vector<std::string>{"bin/tarnwick", "share/man/man1/tarnwick.1"}));
    EXPECT_EQ(test::read_file(prefix / "bin/tarnwick"), test::read_file(TARNWICK_EXE));
    EXPECT_EQ(test::read_file(prefix / "share/man/man1/tarnwick.1"), test::read_file(TARNWICK_MAN_PAGE));
    EXPECT_EQ(mode_of(prefix / "bin/tarnwick"), 0755u);
    EXPECT_EQ(mode_of(prefix / "share/man/man1/tarnwick.1"), 0644u);
    for (const char* dir : {"", "bin", "share", "share/man", "share/man/man1"}) {
        EXPECT_EQ(mode_of(prefix / dir), 0755u) << "directory " << (prefix / dir);
    }
    expect_runs(prefix / "bin/tarnwick");
}

INSTANTIATE_TEST_SUITE_P(Umasks, Install, testing::Values(mode_t{022}, mode_t{077}),
                         [](const testing::TestParamInfo<mode_t>& info) {
                             return "Umask0" + std::to_string(info.param >> 3 & 7) + std::to_string(info.param & 7);
                         });

// The packages from dpkg-buildpackage, extracted.
class DebianPackage : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PACKAGES();
    }

    static std::string field(const fs::path& deb, const std::string& name) {
        return trimmed(test::run_tool(DPKG_DEB_PROGRAM, {"-f", deb.string(), name}).out);
    }

    // path -> mode, from the lines of dpkg-deb -c: mode, owner, size, date, time, path.
    static std::map<std::string, std::string> listing(const fs::path& deb) {
        std::istringstream lines(test::run_tool(DPKG_DEB_PROGRAM, {"-c", deb.string()}).out);
        std::map<std::string, std::string> entries;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string mode, owner, size, date, time, path;
            words >> mode >> owner >> size >> date >> time >> path;
            EXPECT_EQ(owner, "root/root") << line;
            entries[path] = mode;
        }
        return entries;
    }
};

TEST_F(DebianPackage, HoldsTheCommandItsManualPageAndItsDocumentsWithTheUsualModes) {
    std::map<std::string, std::string> files;
    for (const auto& [path, mode] : listing(test::packages().deb)) {
        if (mode.starts_with("d")) {
            EXPECT_EQ(mode, "drwxr-xr-x") << path;
        } else {
            files[path] = mode;
        }
    }
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"./usr/bin/tarnwick", "-rwxr-xr-x"},
                         {"./usr/share/doc/tarnwick/changelog.gz", "-rw-r--r--"},
                         {"./usr/share/doc/tarnwick/copyright", "-rw-r--r--"},
                         {"./usr/share/man/man1/tarnwick.1.gz", "-rw-r--r--"},
                     }));
}

TEST_F(DebianPackage, ShipsTheTreesManualPageChangelogAndCopyright) {
    const fs::path root = test::packages().root;
    const auto gunzip = [](const fs::path& file) { return test::run_tool(GZIP_PROGRAM, {"-dc", file.string()}).out; };
    EXPECT_EQ(gunzip(root / "usr/share/man/man1/tarnwick.1.gz"), test::read_file(TARNWICK_MAN_PAGE));
    EXPECT_EQ(gunzip(root / "usr/share/doc/tarnwick/changelog.gz"),
              test::read_file(fs::path(TARNWICK_SOURCE_DIR) / "debian/changelog"));
    const std::string copyright = test::read_file(root / "usr/share/doc/tarnwick/copyright");
    EXPECT_EQ(copyright, test::read_file(fs::path(TARNWICK_SOURCE_DIR) / "debian/copyright"));
    // The licence of the project's own files is the one in LICENSE.
    const std::string license = test::read_file(fs::path(TARNWICK_SOURCE_DIR) / "LICENSE");
    const auto grant = license.find("Permission to use");
    ASSERT_NE(grant, std::string::npos);
    std::string first_sentence = license.substr(grant, license.find('\n', grant) - grant);
    EXPECT_NE(copyright.find("Files: *\nCopyright: 2026 tarnwick developers\nLicense: ISC\n"), std::string::npos);
    EXPECT_NE(copyright.find(" " + first_sentence), std::string::npos) << first_sentence;
}

TEST_F(DebianPackage, FieldsComeFromTheProject) {
    const fs::path deb = test::packages().deb;
    EXPECT_EQ(field(deb, "Package"), "tarnwick");
    EXPECT_EQ(field(deb, "Version"), TARNWICK_VERSION);
    EXPECT_EQ(field(deb, "Architecture"), trimmed(test::run_tool(DPKG_PROGRAM, {"--print-architecture"}).out));
    EXPECT_TRUE(std::regex_match(field(deb, "Maintainer"), std::regex(R"([^<>@]+ <[^<>@\s]+@[^<>@\s]+>)")))
        << field(deb, "Maintainer");
    EXPECT_EQ(field(deb, "Section"), "utils");
    // The packages of the shared libraries it is linked against, from their
    // symbols files, and nothing linked into it that the archive must keep.
    EXPECT_TRUE(std::regex_match(field(deb, "Depends"), std::regex(R"(libc6 \(>= [^()]+\), libcrypt1 \(>= [^()]+\))")))
        << field(deb, "Depends");
    EXPECT_EQ(field(deb, "Built-Using"), "");

    const std::string description = field(deb, "Description");
    const auto newline = description.find('\n');
    ASSERT_NE(newline, std::string::npos) << "no long description: " << description;
    // The summary is the project's, lower-cased as Debian writes it.
    std::string summary = TARNWICK_DESCRIPTION;
    summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
    EXPECT_EQ(description.substr(0, newline), summary);
    std::istringstream rest(description.substr(newline + 1));
    for (std::string line; std::getline(rest, line);) {
        EXPECT_TRUE(line.starts_with(" ") && line.size() > 1 && line.size() <= 80)
            << "not a well-formed description line: \"" << line << "\"";
    }
}

// dpkg-buildflags' flags for a package built as debian/rules builds it.
std::vector<std::string> debian_flags(const std::string& kind) {
    test::outcome flags = test::run({.path = DPKG_BUILDFLAGS_PROGRAM,
                                     .argv = {"dpkg-buildflags", "--get", kind},
                                     .in_child = [] { setenv("DEB_BUILD_MAINT_OPTIONS", "hardening=+all", 1); }});
    EXPECT_TRUE(flags.exited_with(0)) << flags.describe();
    std::istringstream words(flags.out);
    std::vector<std::string> list;
    for (std::string word; words >> word;) {
        if (!word.starts_with("-ffile-prefix-map=")) {  // names the build's own folder
            list.push_back(word);
        }
    }
    return list;
}

// The words of the build log's command lines that end in `ending`.
std::vector<std::vector<std::string>> command_lines(const std::regex& ending) {
    std::istringstream log(test::read_file(test::packages().deb.parent_path() / "build.log"));
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(log, line);) {
        if (std::regex_search(line, ending)) {
            std::istringstream words(line);
            lines.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
        }
    }
    return lines;
}

std::vector<std::string> matching(const std::vector<std::string>& words, const std::regex& pattern) {
    std::vector<std::string> found;
    std::copy_if(words.begin(), words.end(), std::back_inserter(found),
                 [&](const std::string& word) { return std::regex_match(word, pattern); });
    return found;
}

// The command is compiled and linked with Debian's hardening flags, and the
// project adds none of its own over them: the fortify level, the stack
// protector and the linker's relocation flags are the distribution's, and
// the executable is not linked statically (only libgcc's unwinder is linked
// into it, with -static-libgcc: no hardening flag).
TEST_F(DebianPackage, CommandIsBuiltWithDebiansFlagsAlone) {
    std::vector<std::string> compile = debian_flags("CXXFLAGS");
    for (const std::string& flag : debian_flags("CPPFLAGS")) {
        compile.push_back(flag);
    }
    // CMake links with the compiler's flags too.
    std::vector<std::string> link = compile;
    for (const std::string& flag : debian_flags("LDFLAGS")) {
        link.push_back(flag);
    }
    const std::regex hardening(R"(-[DU]_FORTIFY_SOURCE(=.*)?|-f(no-)?stack-protector.*|-Wl,-z,.*|-z|-static(-pie)?)");

    const auto expect_flags = [&](const std::vector<std::string>& words, const std::vector<std::string>& given) {
        for (const std::string& flag : given) {
            EXPECT_NE(std::find(words.begin(), words.end(), flag), words.end())
                << flag << " missing from: " << testing::PrintToString(words);
        }
        EXPECT_EQ(matching(words, hardening), matching(given, hardening)) << testing::PrintToString(words);
    };
    const auto sources = command_lines(std::regex(R"( -c \S+/(platform/\w+|tools/tarnwick/main)\.cpp$)"));
    // Every source of the platform units, and the command's own.
    std::size_t product_sources = 1;
    for (const auto& entry : fs::directory_iterator(fs::path(TARNWICK_SOURCE_DIR) / "platform")) {
        product_sources += entry.path().extension() == ".cpp" ? 1 : 0;
    }
    EXPECT_EQ(sources.size(), product_sources) << "compile lines of the command's sources in the build log";
    for (const auto& words : sources) {
        expect_flags(words, compile);
    }
    const auto linked = command_lines(std::regex(R"( -o tarnwick )"));
    ASSERT_EQ(linked.size(), 1u) << "link lines of the command in the build log";
    expect_flags(linked.front(), link);
}

// dh_auto_test ran the unit tests, and only them: the rest of the suite is
// not built in a package build.
TEST_F(DebianPackage, BuildRanTheUnitTests) {
    const std::string log = test::read_file(test::packages().deb.parent_path() / "build.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\n100% tests passed, 0 tests failed out of (\d+)\n)")))
        << "no ctest summary in the build log";
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_NE(log.find(" --label-regex unit"), std::string::npos);
    EXPECT_EQ(log.find("command_tests"), std::string::npos);
    EXPECT_NE(log.find("Label Time Summary:\nunit "), std::string::npos) << "the tests run had no label unit";
}

TEST_F(DebianPackage, ExtractedCommandHashesAndIsStripped) {
    const fs::path exe = test::packages().exe;
    expect_runs(exe);
    const std::string sections = test::run_tool(READELF_PROGRAM, {"-S", "-W", exe.string()}).out;
    ASSERT_NE(sections.find(" .text "), std::string::npos) << sections;
    EXPECT_EQ(sections.find(" .symtab "), std::string::npos) << sections;
    EXPECT_EQ(sections.find(" .debug_"), std::string::npos) << sections;
    const std::string description = test::run_tool(FILE_PROGRAM, {"-b", exe.string()}).out;
    EXPECT_NE(description.find(", stripped"), std::string::npos) << description;
}

TEST_F(DebianPackage, DebugSymbolsPackageHoldsTheDebugFileOfTheExecutable) {
    const std::string id = test::build_id(test::packages().exe);
    ASSERT_FALSE(id.empty());
    std::set<std::string> files;
    for (const auto& [path, mode] : listing(test::packages().dbgsym_deb)) {
        if (mode.starts_with("-")) {
            files.insert(path);
        }
    }
    EXPECT_EQ(files, std::set<std::string>{"./" + test::debug_file_for(id).string()});
    const fs::path debug_file = test::packages().root / test::debug_file_for(id);
    EXPECT_EQ(test::build_id(debug_file), id);
    EXPECT_NE(test::run_tool(READELF_PROGRAM, {"-S", "-W", debug_file.string()}).out.find(" .debug_info "),
              std::string::npos);
}

// A fatal report from the packaged executable, resolved as the manual page
// says: addr2line on the debug file that the build-id names.
TEST_F(DebianPackage, DebugFileResolvesTheFatalTraceToTheRandomSourceAndMain) {
    const fs::path exe = test::packages().exe;
    test::outcome run = test::run({.path = FAULT_LAUNCHER,
                                   .argv = {FAULT_LAUNCHER, "--getrandom-errno=EIO", "--", exe.string(), "tarnwick", password}});
    ASSERT_TRUE(run.exited_with(2)) << run.describe() << "\n" << run.err;
    EXPECT_EQ(run.out, "");
    std::istringstream report(run.err);
    std::string line;
    std::getline(report, line);
    EXPECT_EQ(line, "fatal error: failed to read random data: getrandom: Input/output error");

    // The trace names the executable by its build-id, and the debug file of
    // that name is the one the -dbgsym package ships.
    std::getline(report, line);
    ASSERT_TRUE(line.starts_with("    build-id ")) << run.err;
    const std::string id = line.substr(std::string("    build-id ").size());
    EXPECT_EQ(id, test::build_id(exe));
    const fs::path debug_file = test::packages().root / test::debug_file_for(id);
    ASSERT_TRUE(fs::is_regular_file(debug_file)) << debug_file << " is not in the -dbgsym package";

    // Frames of the program itself carry no object path.
    std::vector<std::string> args{"-f", "-C", "-e", debug_file.string()};
    const std::regex frame(R"(    #\d+ (0x[0-9a-f]+))");
    while (std::getline(report, line)) {
        std::smatch m;
        if (std::regex_match(line, m, frame)) {
            args.push_back(m[1]);
        }
    }
    ASSERT_GT(args.size(), 4u) << "no frame of the program in:\n" << run.err;

    // addr2line prints a function line and a file:line line per address.
    std::istringstream resolved(test::run_tool(ADDR2LINE_PROGRAM, args).out);
    std::vector<std::string> functions;
    for (std::string function, place; std::getline(resolved, function) && std::getline(resolved, place);) {
        functions.push_back(function.substr(0, function.find('(')));
    }
    const auto has = [&](const std::string& name) {
        return std::find(functions.begin(), functions.end(), name) != functions.end();
    };
    EXPECT_TRUE(has("platform::random::fill")) << testing::PrintToString(functions);
    EXPECT_TRUE(has("main")) << testing::PrintToString(functions);
}

}  // namespace
