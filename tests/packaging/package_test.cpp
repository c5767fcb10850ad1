// The command as cmake --install lays it out and as the Debian package ships
// it: the same two files, and an executable that works where it lands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/packaging/tools.hpp"
#include "tests/support/hash_checks.hpp"

namespace {

namespace fs = std::filesystem;

const std::string password = "correct horse battery staple";

// The release build is what gets installed and shipped; the sanitizer build
// links the sanitizer runtimes dynamically and is no product.
#define SKIP_UNLESS_RELEASE()                                                                         \
    if (!TARNWICK_STATIC) {                                                                           \
        GTEST_SKIP() << "installs and packages are made from the release build, not the sanitizer " \
                        "build";                                                                      \
    }

void expect_runs(const fs::path& exe) {
    test::outcome run = test::run_program(exe.string(), {"tarnwick", password});
    ASSERT_TRUE(run.exited_with(0)) << run.describe();
    EXPECT_EQ(run.err, "");
    test::expect_hash_of(password, run.out);
}

TEST(Install, PutsTheCommandAndItsManualPageUnderThePrefix) {
    SKIP_UNLESS_RELEASE();
    test::scratch_dir scratch;
    const fs::path prefix = scratch.path() / "prefix with space";
    ASSERT_TRUE(
        test::run_tool(CMAKE_PROGRAM, {"--install", TARNWICK_BUILD_DIR, "--prefix", prefix.string()}).ok);

    EXPECT_EQ(test::files_under(prefix), (std::vector<std::string>{"bin/tarnwick", "share/man/man1/tarnwick.1"}));
    EXPECT_EQ(test::read_file(prefix / "bin/tarnwick"), test::read_file(TARNWICK_EXE));
    EXPECT_EQ(test::read_file(prefix / "share/man/man1/tarnwick.1"), test::read_file(TARNWICK_MAN_PAGE));
    struct stat st {};
    ASSERT_EQ(stat((prefix / "bin/tarnwick").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    expect_runs(prefix / "bin/tarnwick");
}

// A package built by cpack from the build tree, in a directory of its own.
class DebianPackage : public testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_RELEASE();
        ASSERT_TRUE(test::run_tool(CPACK_PROGRAM, {"-G", "DEB", "--config",
                                                   std::string(TARNWICK_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                                   scratch_.path().string()})
                        .ok);
        for (const auto& entry : fs::directory_iterator(scratch_.path())) {
            if (entry.path().extension() == ".deb") {
                ASSERT_TRUE(deb_.empty()) << "more than one package: " << deb_ << ", " << entry.path();
                deb_ = entry.path();
            }
        }
        ASSERT_FALSE(deb_.empty()) << "cpack made no .deb in " << scratch_.path();
    }

    std::string field(const std::string& name) {
        std::string value = test::run_tool(DPKG_DEB_PROGRAM, {"-f", deb_.string(), name}).out;
        while (!value.empty() && value.back() == '\n') {
            value.pop_back();
        }
        return value;
    }

    test::scratch_dir scratch_;
    fs::path deb_;
};

TEST_F(DebianPackage, HoldsTheCommandAndItsManualPage) {
    // Lines of dpkg-deb -c: mode, owner, size, date, time, path.
    std::istringstream listing(test::run_tool(DPKG_DEB_PROGRAM, {"-c", deb_.string()}).out);
    std::map<std::string, std::string> files;  // path -> mode and owner
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        if (!mode.starts_with("d")) {
            files[path] = mode;
        }
    }
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"./usr/bin/tarnwick", "-rwxr-xr-x"},
                         {"./usr/share/man/man1/tarnwick.1", "-rw-r--r--"},
                     }));
}

TEST_F(DebianPackage, FieldsComeFromTheProject) {
    EXPECT_EQ(field("Package"), "tarnwick");
    EXPECT_EQ(field("Version"), TARNWICK_VERSION);
    std::string arch = test::run_tool(DPKG_PROGRAM, {"--print-architecture"}).out;
    EXPECT_EQ(field("Architecture") + "\n", arch);
    EXPECT_EQ(field("Maintainer"), "tarnwick developers");
    EXPECT_EQ(field("Section"), "utils");
    // A static executable needs no other package.
    EXPECT_EQ(field("Depends"), "");

    const std::string description = field("Description");
    const auto newline = description.find('\n');
    ASSERT_NE(newline, std::string::npos) << "no long description: " << description;
    EXPECT_EQ(description.substr(0, newline), TARNWICK_DESCRIPTION);
    std::istringstream rest(description.substr(newline + 1));
    for (std::string line; std::getline(rest, line);) {
        EXPECT_TRUE(line.starts_with(" ") && line.size() > 1 && line.size() <= 80)
            << "not a well-formed description line: \"" << line << "\"";
    }
}

TEST_F(DebianPackage, ExtractedCommandHashes) {
    test::scratch_dir root;
    ASSERT_TRUE(test::run_tool(DPKG_DEB_PROGRAM, {"-x", deb_.string(), root.path().string()}).ok);
    // Shipped as built, symbols included: the fatal report's offsets are
    // resolved against them.
    EXPECT_EQ(test::read_file(root.path() / "usr/bin/tarnwick"), test::read_file(TARNWICK_EXE));
    EXPECT_EQ(test::read_file(root.path() / "usr/share/man/man1/tarnwick.1"), test::read_file(TARNWICK_MAN_PAGE));
    expect_runs(root.path() / "usr/bin/tarnwick");
}

}  // namespace
