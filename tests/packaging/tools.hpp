// Running the system's tools from a test, and scratch directories of a test's
// own (the suite runs in parallel).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace test {

// Runs `path` with the whole argument vector `argv`, both streams captured.
outcome run_program(const std::string& path, std::vector<std::string> argv);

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

}  // namespace test
