// What README and the manual page say the command prints and how it ends,
// against real runs of it: the exit status tables row by row, the warning
// while the pool is not ready, the hash's revision, cost and length in prose.
// A text changed in the command alone leaves a document that fails here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/docs/documents.hpp"
#include "tests/docs/printed.hpp"

namespace {

// README's table: the status column, and the spans quoted in the meaning.
struct readme_row {
    std::string status;
    std::vector<std::string> quoted;
};

std::vector<readme_row> readme_status_table() {
    std::vector<readme_row> rows;
    const std::regex row(R"(^\| *([^|]*[^| ]) *\| *(.*[^| ]) *\|$)");
    const std::regex span("`([^`]*)`");
    for (const std::string& line : docs::lines_of(docs::readme_section("## Exit status"))) {
        std::smatch m;
        if (!std::regex_match(line, m, row) || m[1] == "status" || m[1].str().starts_with("---")) {
            continue;
        }
        readme_row r{.status = m[1], .quoted = {}};
        const std::string meaning = m[2];
        for (auto it = std::sregex_iterator(meaning.begin(), meaning.end(), span); it != std::sregex_iterator(); ++it) {
            r.quoted.push_back((*it)[1]);
        }
        rows.push_back(r);
    }
    return rows;
}

// The README row, or the manual's name, for a run's status: a number as it
// is; a signal with the status a shell shows for it.
std::string readme_status(const docs::status_run& run) {
    return run.status.starts_with("killed by ") ? run.status + " (" + docs::shell_status_of_sigpipe() + " in a shell)"
                                                : run.status;
}

TEST(Readme, ExitStatusTableIsTheCommands) {
    const std::vector<docs::status_run> runs = docs::status_runs();
    const std::vector<readme_row> rows = readme_status_table();
    ASSERT_FALSE(rows.empty());
    std::map<std::string, std::set<std::string>> quoted_by_status;
    for (const docs::status_run& run : runs) {
        auto& quoted = quoted_by_status[readme_status(run)];
        if (!run.quoted.empty()) {
            quoted.insert(run.quoted);
        }
    }
    std::set<std::string> shown;
    for (const readme_row& row : rows) {
        shown.insert(row.status);
        const auto seen = quoted_by_status.find(row.status);
        if (seen == quoted_by_status.end()) {
            ADD_FAILURE() << "README's row \"" << row.status << "\" is a status no run ended with";
            continue;
        }
        // What the row quotes is what runs ending so printed, and all of it.
        EXPECT_EQ(std::set<std::string>(row.quoted.begin(), row.quoted.end()), seen->second)
            << "README's row \"" << row.status << "\"";
    }
    for (const docs::status_run& run : runs) {
        EXPECT_TRUE(shown.contains(readme_status(run)))
            << run.what << " ended \"" << readme_status(run) << "\": README's table has no such row";
    }
}

// The manual's EXIT STATUS: a tagged entry for each status a run exits with,
// showing what such runs print (there or in the section it refers to), and
// a paragraph for the signal, with the status a shell shows.
TEST(ManualPage, ExitStatusIsTheCommands) {
    std::map<std::string, std::string> entries;
    std::string paragraphs;
    // The indent is the renderer's: seven columns in groff 1.22, five in 1.24.
    const std::regex entry(R"(^ +(\S+) {2,}(.*)$)");
    for (const std::string& line : docs::manual_section("EXIT STATUS")) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            entries[m[1]] = m[2];
        } else {
            paragraphs += line + "\n";
        }
    }
    ASSERT_FALSE(entries.empty());
    paragraphs = docs::flattened(paragraphs);
    std::set<std::string> exits;
    for (const docs::status_run& run : docs::status_runs()) {
        if (run.status.starts_with("killed by ")) {
            EXPECT_NE(paragraphs.find("is " + run.status + ","), std::string::npos) << run.what << "\n" << paragraphs;
            EXPECT_NE(paragraphs.find("a shell shows status " + docs::shell_status_of_sigpipe() + ")"), std::string::npos)
                << paragraphs;
            continue;
        }
        exits.insert(run.status);
        const auto shown = entries.find(run.status);
        if (shown == entries.end()) {
            ADD_FAILURE() << run.what << " exited " << run.status << ": the page has no entry for it";
            continue;
        }
        std::string told = shown->second;
        if (std::smatch m; std::regex_search(told, m, std::regex(R"(see ([A-Z][A-Z ]*[A-Z])\.)"))) {
            told += " " + docs::flattened(docs::joined(docs::manual_section(m[1])));
        }
        EXPECT_NE(told.find(run.quoted), std::string::npos)
            << run.what << ": the entry for " << run.status << " does not show \"" << run.quoted << "\":\n" << told;
    }
    for (const auto& [status, text] : entries) {
        EXPECT_TRUE(exits.contains(status)) << "the page's entry " << status << " is a status no run exited with";
    }
}

// A display of the manual's DIAGNOSTICS, and a block of README, are the line
// itself.
void expect_a_block_is_the_warning(const std::vector<docs::block>& blocks, const char* where) {
    const std::string line = docs::warning_line();
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(std::ranges::any_of(blocks, [&](const docs::block& b) { return docs::joined(b) == line + "\n"; }))
        << "no block of " << where << " is \"" << line << "\"";
}

TEST(ManualPage, QuotesTheWarningTheCommandPrints) {
    expect_a_block_is_the_warning(docs::manual_blocks(), "the manual page");
}

TEST(Readme, QuotesTheWarningTheCommandPrints) { expect_a_block_is_the_warning(docs::readme_blocks(), "README.md"); }

// On a kernel without getrandom the line is the same but for its start, the
// device waited on, which the page names.
TEST(ManualPage, NamesTheDeviceTheFallbacksWarningBeginsWith) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the launcher holds a wait on /dev/random only where it may read the command's "
                        "descriptors, which a command that is not dumpable shows to root alone";
    }
    const std::vector<std::string> lines = docs::warning_lines({docs::wait_in::getrandom, docs::wait_in::device});
    const std::string& line = lines[0];
    const std::string& fallback = lines[1];
    ASSERT_FALSE(line.empty());
    ASSERT_FALSE(fallback.empty());
    const std::size_t device_end = fallback.find(": ");
    const std::size_t call_end = line.find(": ");
    ASSERT_NE(device_end, std::string::npos) << fallback;
    ASSERT_NE(call_end, std::string::npos) << line;
    EXPECT_EQ(fallback.substr(device_end), line.substr(call_end));
    const std::string device = fallback.substr(0, device_end + 1);
    const std::string told = docs::flattened(docs::joined(docs::manual_section("DIAGNOSTICS")));
    EXPECT_NE(told.find("the line begins " + device), std::string::npos)
        << "the page does not name \"" << device << "\":\n" << told;
}

// "$2a$10$...": what the prose says of the hash is read off one.
struct hash_parts {
    std::string revision;
    std::string cost;
    std::string label;  // "$2a$10$"
    std::size_t length;
    std::size_t rest;   // salt and hash, after the label
};

hash_parts parts_of_a_hash() {
    const std::string hash = docs::a_hash();
    std::smatch m;
    if (!std::regex_match(hash, m, std::regex(R"(\$([0-9a-z]+)\$([0-9]+)\$([./A-Za-z0-9]+))"))) {
        ADD_FAILURE() << "not a modular crypt hash: \"" << hash << "\"";
        return {};
    }
    return {.revision = m[1], .cost = m[2], .label = "$" + m[1].str() + "$" + m[2].str() + "$",
            .length = hash.size(), .rest = m[3].str().size()};
}

void expect_says(const std::string& text, const std::string& what, const char* where) {
    EXPECT_NE(text.find(what), std::string::npos) << where << " does not say \"" << what << "\"";
}

TEST(Readme, RevisionCostAndLengthAreTheHashs) {
    const hash_parts hash = parts_of_a_hash();
    ASSERT_FALSE(hash.revision.empty());
    const std::string readme = docs::flattened(docs::readme_section("# tarnwick"));
    expect_says(readme, "revision " + hash.revision + ", cost " + hash.cost + ",", "README's first paragraph");
    expect_says(readme, std::to_string(hash.length) + " bytes of ASCII", "README's first paragraph");
    expect_says(docs::flattened(docs::readme_section("## Compatibility")), "labelled `$" + hash.revision + "$`",
                "README's Compatibility");
}

TEST(ManualPage, RevisionCostAndLengthAreTheHashs) {
    const hash_parts hash = parts_of_a_hash();
    ASSERT_FALSE(hash.revision.empty());
    const std::string description = docs::flattened(docs::joined(docs::manual_section("DESCRIPTION")));
    expect_says(description, "revision " + hash.revision + ", at a cost of " + hash.cost + ",", "DESCRIPTION");
    expect_says(description,
                std::to_string(hash.length) + " bytes of ASCII, " + hash.label + " and " + std::to_string(hash.rest) +
                    " characters of salt and hash",
                "DESCRIPTION");
    expect_says(docs::flattened(docs::joined(docs::manual_section("BUGS"))), "The cost is fixed at " + hash.cost + ".",
                "BUGS");
}

}  // namespace
