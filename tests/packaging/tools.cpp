#include "tests/packaging/tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>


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

scratch_dir::scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tarnwick-pkg-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
        return;
    }
    path_ = templ;
}

scratch_dir::~scratch_dir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> files_under(const std::filesystem::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.push_back(std::filesystem::relative(entry.path(), root).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace test
