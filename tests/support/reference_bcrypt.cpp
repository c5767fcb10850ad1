/*
 * Asks an external bcrypt program for verdicts and hashes, one run for each call, and throws with
 * the run's description when the output has the wrong size or the exit status is unexpected.
 */
#include "tests/support/reference_bcrypt.hpp"

#include <stdexcept>

#include "tests/support/process.hpp"

namespace test {

namespace {

constexpr const char* reference = REFERENCE_BCRYPT;

}  // namespace

std::vector<bool> reference_accepts(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) {
        return {};
    }
    launch l{.path = reference, .argv = {reference}, .in_child = {}};
    for (const auto& [password, hash] : pairs) {
        // Hex, because an argument ends at its first NUL byte and a password may hold one.
        l.argv.push_back(hex(password));
        l.argv.push_back(hex(hash));
    }
    const outcome o = run(l);
    // Exit status 1 still counts as an answer. Each pair takes two characters, the verdict first:
    // three pairs give 6 bytes, with verdicts at 0, 2 and 4.
    if (!(o.exited_with(0) || o.exited_with(1)) || o.out.size() != 2 * pairs.size()) {
        throw std::runtime_error("the reference bcrypt check did not run (is python3-bcrypt installed?): " + o.describe());
    }
    std::vector<bool> verdicts;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        verdicts.push_back(o.out[2 * i] == '1');
    }
    return verdicts;
}

std::string reference_hash(const std::string& password, const std::string& setting) {
    const outcome o = run({.path = reference, .argv = {reference, "--hash", hex(password), hex(setting)}, .in_child = {}});
    if (!o.exited_with(0) || o.out.size() != 60) {
        throw std::runtime_error("the reference bcrypt did not hash (is python3-bcrypt installed?): " + o.describe());
    }
    return o.out;
}

}  // namespace test
