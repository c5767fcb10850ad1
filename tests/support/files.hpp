// Files for tests: scratch directories of a test's own (the suite runs in
// parallel) and whole-file reads.
#pragma once

#include <filesystem>
#include <string>

namespace test {

// A fresh directory under `parent`, removed with everything in it at the end
// of the scope. Throws when it cannot be made.
class scratch_dir {
public:
    scratch_dir();
    explicit scratch_dir(const std::filesystem::path& parent);
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file, bytes as they are; empty if it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace test
