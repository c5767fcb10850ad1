// Running the system's tools from a test, and scratch directories of a test's
// own (the suite runs in parallel).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace test {

// Runs `program` with `args`; the test fails (and the result says so) unless
// it exits with status 0. An empty `program` is a tool CMake did not find.
struct tool_result {
    bool ok;
    std::string out;
    std::string err;
};
tool_result run_tool(const std::string& program, const std::vector<std::string>& args);

// Every regular file under `root`, as paths relative to it, sorted.
std::vector<std::string> files_under(const std::filesystem::path& root);

// A cross build makes no packages: the tests of them skip there.
#define SKIP_WITHOUT_PACKAGES()                                                                     \
    if (std::string_view(TARNWICK_PACKAGES_DIR).empty()) {                                          \
        GTEST_SKIP() << "the Debian packages are built and tested for this machine, not for the " \
                        "cross build's target";                                                     \
    }

// The packages that dpkg-buildpackage made (the debian.build test), extracted
// with dpkg-deb once for the test process. Throws when they are missing.
struct debian_packages {
    std::filesystem::path deb;         // tarnwick_VERSION_ARCH.deb
    std::filesystem::path dbgsym_deb;  // tarnwick-dbgsym_VERSION_ARCH.deb
    std::filesystem::path root;        // both extracted here
    std::filesystem::path exe;         // root/usr/bin/tarnwick
};
const debian_packages& packages();

// The GNU build-id of an ELF file, as lowercase hex, from readelf -n.
std::string build_id(const std::filesystem::path& elf);

// Where a -dbgsym package puts the debug file for `build_id`, relative to /.
std::filesystem::path debug_file_for(const std::string& build_id);

}  // namespace test
