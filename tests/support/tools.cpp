/*
 * Runs command line tools for tests and uses them to unpack and inspect Debian packages. run_tool
 * records a failure with gtest but returns, so its callers go on with an ok of false. packages
 * unpacks on its first successful call and returns the same object from then on. build_id and
 * debug_file_for lead from an executable to the place of its separate debug file.
 */
#include "tests/support/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace test {

tool_result run_tool(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) {
        ADD_FAILURE() << "a tool the test needs was not found when the build was configured "
                         "(tests/run.sh installs it)";
        return {false, {}, {}};
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    outcome result = run({.path = program, .argv = argv});
    bool ok = result.exited_with(0);
    if (!ok) {
        std::string command = program;
        for (const auto& a : args) {
            command += " " + a;
        }
        ADD_FAILURE() << command << ": " << result.describe() << "\nstderr: " << result.err;
    }
    return {ok, result.out, result.err};
}

std::vector<std::string> files_under(const std::filesystem::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.push_back(std::filesystem::relative(entry.path(), root).string());
        }
    }
    // Directory iteration has no fixed order; sorting makes two lists comparable.
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

}  // namespace

const debian_packages& packages() {
    // Declared before `found`, whose initializer uses it, and so destroyed after it. If that
    // initializer throws, the next call tries again with the same folder.
    static const scratch_dir root;
    static const debian_packages found = [] {
        const std::filesystem::path dir = TARNWICK_PACKAGES_DIR;
        // The tool's output ends in a newline, which would otherwise land in the middle of the
        // package file names.
        const std::string arch = trimmed(run_tool(DPKG_PROGRAM, {"--print-architecture"}).out);
        debian_packages p{
            .deb = dir / ("tarnwick_" TARNWICK_VERSION "_" + arch + ".deb"),
            .dbgsym_deb = dir / ("tarnwick-dbgsym_" TARNWICK_VERSION "_" + arch + ".deb"),
            .root = root.path(),
            .exe = root.path() / "usr/bin/tarnwick",
        };
        // Both packages go into one root, so the debug files lie beside the executable as on an
        // installed system.
        for (const auto& deb : {p.deb, p.dbgsym_deb}) {
            if (!std::filesystem::exists(deb)) {
                throw std::runtime_error(deb.string() + " is missing: the debian.build test makes it");
            }
            if (!run_tool(DPKG_DEB_PROGRAM, {"-x", deb.string(), p.root.string()}).ok) {
                throw std::runtime_error("cannot extract " + deb.string());
            }
        }
        return p;
    }();
    return found;
}

std::string build_id(const std::filesystem::path& elf) {
    const std::string notes = run_tool(READELF_PROGRAM, {"-n", elf.string()}).out;
    std::smatch m;
    if (!std::regex_search(notes, m, std::regex(R"(Build ID: ([0-9a-f]+))"))) {
        ADD_FAILURE() << "no build-id in " << elf << ":\n" << notes;
        return {};
    }
    return m[1];
}

std::filesystem::path debug_file_for(const std::string& build_id) {
    // Shorter ids leave nothing for the file name after the two-digit folder. The empty string
    // build_id returns on failure ends here too.
    if (build_id.size() < 3) {
        return {};
    }
    // An id of "abcdef" gives usr/lib/debug/.build-id/ab/cdef.debug. The path is relative, to be
    // joined to the root of an unpacked package.
    return std::filesystem::path("usr/lib/debug/.build-id") / build_id.substr(0, 2) /
           (build_id.substr(2) + ".debug");
}

}  // namespace test
