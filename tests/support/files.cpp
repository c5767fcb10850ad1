/*
 * Gives tests a private directory and whole-file reading and writing. A scratch_dir owns its
 * directory from construction to destruction, and write_file makes the parent folders first and
 * sets the mode last.
 */
#include "tests/support/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test {

scratch_dir::scratch_dir() : scratch_dir(testing::TempDir()) {}

scratch_dir::scratch_dir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "tarnwick-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so `pattern` must be writable and afterwards holds the
    // real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error still shows in the check below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::permissions(path, mode);
}

}  // namespace test
