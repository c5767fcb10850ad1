/*
 * Asks Python's bcrypt module for verdicts and hashes by running short scripts in a child process.
 * Passwords travel as hex in the arguments, and the answers come back on standard output. Both
 * functions check the exit status and the exact output length before they use the answer, and
 * throw with the child's full outcome otherwise.
 */
#include "tests/support/reference_bcrypt.hpp"

#include <stdexcept>

#include "tests/support/process.hpp"

namespace test {

namespace {

constexpr const char* python = "/usr/bin/python3";

// Arguments come in pairs, the password in hex; one line of 1 or 0 a pair.
// A hash it cannot even read is one it does not accept.
constexpr const char* script = R"(import sys, bcrypt
args = sys.argv[1:]
for i in range(0, len(args), 2):
    try:
        ok = bcrypt.checkpw(bytes.fromhex(args[i]), args[i + 1].encode("ascii"))
    except ValueError:
        ok = False
    print("1" if ok else "0")
)";

// Writes without a newline, so the output is exactly the hash.
constexpr const char* hash_script = R"(import sys, bcrypt
sys.stdout.write(bcrypt.hashpw(bytes.fromhex(sys.argv[1]), sys.argv[2].encode("ascii")).decode("ascii"))
)";

}  // namespace

std::vector<bool> reference_accepts(const std::vector<std::pair<std::string, std::string>>& pairs) {
    launch l{.path = python, .argv = {python, "-c", script}, .in_child = {}};
    for (const auto& [password, hash] : pairs) {
        // Hex carries bytes that are not valid text through argv unchanged. An empty password
        // becomes an empty argument, which still keeps the pairs aligned.
        l.argv.push_back(hex(password));
        l.argv.push_back(hash);
    }
    outcome o = run(l);
    // Each pair prints one digit and a newline, so three pairs must give 6 bytes, with the
    // verdicts at offsets 0, 2 and 4.
    if (!o.exited_with(0) || o.out.size() != 2 * pairs.size()) {
        throw std::runtime_error("the reference bcrypt check did not run (is python3-bcrypt installed?): " + o.describe());
    }
    std::vector<bool> verdicts;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        verdicts.push_back(o.out[2 * i] == '1');
    }
    return verdicts;
}

std::string reference_hash(const std::string& password, const std::string& setting) {
    outcome o = run({.path = python, .argv = {python, "-c", hash_script, hex(password), setting}, .in_child = {}});
    if (!o.exited_with(0) || o.out.size() != 60) {
        throw std::runtime_error("the reference bcrypt did not hash (is python3-bcrypt installed?): " + o.describe());
    }
    return o.out;
}

}  // namespace test
