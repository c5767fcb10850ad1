// Files for tests: scratch directories of a test's own (the suite runs in
// parallel), and whole files read and written.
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

// For the files and folders that a program run as another user must read.
inline constexpr std::filesystem::perms readable_by_all =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;
inline constexpr std::filesystem::perms open_to_all =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

// Writes `text` to `path` (and the folders it needs), whole, with `mode`.
// Throws when it cannot.
void write_file(const std::filesystem::path& path, const std::string& text,
                std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

}  // namespace test
