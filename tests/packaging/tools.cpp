/*
 * Runs external programs for tests and lists the files of a directory tree. A tool's failure is
 * recorded as a non-fatal test failure, so control returns to the caller, who must look at `ok`
 * before relying on the output.
 */
#include "tests/packaging/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace test {

outcome run_program(const std::string& path, std::vector<std::string> argv) {
    return run({.path = path, .argv = std::move(argv), .in_child = {}, .capture_out = true, .capture_err = true});
}

tool_result run_tool(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) {
        ADD_FAILURE() << "a tool the test needs was not found when the build was configured "
                         "(tests/run.sh installs it)";
        return {false, {}, {}};
    }
    // The program's path doubles as argv[0], so `args` holds only what follows it: two arguments
    // make a vector of three.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    outcome result = run_program(program, argv);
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
    // Directory iteration has no specified order; sorting lets callers compare the list with a
    // fixed one.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace test
