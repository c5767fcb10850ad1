// The interop tests' fixture: the corpus, hashed once by the command itself,
// for every verifier to check.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <bitset>
#include <set>

#include "tests/interop/corpus.hpp"
#include "tests/interop/rule.hpp"
#include "tests/support/hash_checks.hpp"
#include "tests/support/process.hpp"

namespace {

using interop::kind;

// Checks the corpus against its own labels, then has the tarnwick executable hash each password
// and writes the samples with their hashes to INTEROP_CORPUS, which the interop tests read back.
// The order matters: a mislabelled sample stops the test before a process is started, and a failed
// run of the command stops it before the file is written. Commands are started in batches as large
// as the set of CPUs this process may use, or one at a time when that set cannot be read.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// The cast is needed where char is signed: 0xc3 would be negative there and count as below 0x80.
bool all_below(std::string_view s, unsigned char limit) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return static_cast<unsigned char>(c) < limit; });
}

TEST(Corpus, HashedByTheCommand) {
    const std::vector<interop::sample> samples = interop::corpus();
    std::set<std::string> names;
    std::bitset<256> seen;
    for (const interop::sample& s : samples) {
        const std::string what = s.name + " \"" + test::printable(s.password) + "\"";
        EXPECT_TRUE(names.insert(s.name).second) << "two cases named " << s.name;
        EXPECT_LE(s.password.size(), interop::key_bytes) << what;
        EXPECT_EQ(s.password.find('\0'), std::string::npos) << what;
        // Holds both ways: a rule case must meet the rule and a case of another kind must not. The
        // interop tests pick hashes to relabel by kind but work out the expected verdict with
        // meets_rule, so the two have to agree.
        EXPECT_EQ(interop::meets_rule(s.password), s.of == kind::rule) << what;
        switch (s.of) {
        case kind::ascii:
            EXPECT_TRUE(all_below(s.password, 0x80)) << what;
            break;
        case kind::utf8:
            EXPECT_TRUE(interop::valid_utf8(s.password) && !all_below(s.password, 0x80)) << what;
            break;
        case kind::near_rule:
            EXPECT_NE(s.password.find('\xff'), std::string::npos) << what;
            break;
        case kind::bytes:
        case kind::rule:
            break;
        }
        for (unsigned char c : s.password) {
            seen.set(c);
        }
    }
    // NUL is ruled out above, so 255 of the 256 bits is full coverage.
    EXPECT_EQ(seen.count(), 255U) << "some byte value from 0x01 to 0xff is in no case";
    ASSERT_FALSE(HasFailure());

    // As many runs at a time as there are CPUs to run them.
    const std::size_t at_once = usable_cpus();
    std::vector<interop::hashed> hashes;
    for (std::size_t first = 0; first < samples.size(); first += at_once) {
        const std::size_t end = std::min(samples.size(), first + at_once);
        std::vector<test::running> runs;
        for (std::size_t i = first; i < end; ++i) {
            runs.push_back(test::start({.path = TARNWICK_EXE, .argv = {"tarnwick", samples[i].password}, .in_child = {}}));
        }
        for (std::size_t i = first; i < end; ++i) {
            // Waits in the order of starting, so hashes keeps the order of samples whichever
            // process ends first. runs is new in each batch, hence i - first.
            const test::outcome o = test::finish(runs[i - first]);
            EXPECT_TRUE(o.exited_with(0) && o.err.empty()) << samples[i].name << ": " << o.describe();
            test::expect_hash_layout(o.out);
            hashes.push_back({.what = samples[i], .hash = o.out});
        }
    }
    ASSERT_FALSE(HasFailure());
    interop::write_hashed(INTEROP_CORPUS, hashes);
}

}  // namespace
