// The manual page: clean for groff and mandoc, of this version, as short as
// its neighbours, in their sections, and showing the very texts the command
// prints; and README's run command where the fresh-machine check looks.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/docs/documents.hpp"
#include "tests/docs/printed.hpp"
#include "tests/support/tools.hpp"

namespace {

// The page as a reader sees it, filling and justification aside.
std::string rendered_page() { return docs::flattened(docs::rendered_manual(300)); }

TEST(ManualPage, GroffFindsNothingToWarnAbout) {
    test::tool_result lint = test::run_tool(GROFF_PROGRAM, {"-man", "-ww", "-z", TARNWICK_MAN_PAGE});
    EXPECT_TRUE(lint.ok);
    EXPECT_EQ(lint.err, "");
}

TEST(ManualPage, MandocFindsNothingToWarnAbout) {
    test::tool_result lint = test::run_tool(MANDOC_PROGRAM, {"-Tlint", "-W", "style", TARNWICK_MAN_PAGE});
    EXPECT_TRUE(lint.ok);
    EXPECT_EQ(lint.out, "");
    EXPECT_EQ(lint.err, "");
}

TEST(ManualPage, FitsInTwoHundredLinesAtEightyColumns) {
    const std::vector<std::string> lines = docs::lines_of(
        test::run_tool(GROFF_PROGRAM, {"-man", "-Tutf8", "-rLL=80n", TARNWICK_MAN_PAGE}).out);
    EXPECT_GT(lines.size(), 20u);
    EXPECT_LE(lines.size(), 200u);
}

// The sections of its neighbours' pages, in their order, and the pages it
// cites among those it refers to.
TEST(ManualPage, HasTheUsualSections) {
    std::vector<std::string> sections;
    std::istringstream page(test::read_file(TARNWICK_MAN_PAGE));
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(".SH ")) {
            sections.push_back(line.substr(4));
        }
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT",
                                                  "FILES", "EXAMPLES", "DIAGNOSTICS", "SECURITY", "BUGS",
                                                  "SEE ALSO"}));
    // Every page the text refers to, and the neighbours it is read beside.
    const std::string text = rendered_page();
    const std::size_t end = text.find("SEE ALSO");
    ASSERT_NE(end, std::string::npos);
    const std::string see_also = text.substr(end);
    std::set<std::string> wanted = {"htpasswd(1)", "mkpasswd(1)", "crypt(5)", "ld.so(8)", "random(4)"};
    const std::string body = text.substr(0, end);
    const std::regex reference(R"([a-z][a-z0-9_.]*\([1-8]\))");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), reference); it != std::sregex_iterator(); ++it) {
        wanted.insert(it->str());
    }
    for (const std::string& page : wanted) {
        EXPECT_NE(see_also.find(page), std::string::npos) << "SEE ALSO lacks " << page;
    }
}

// A reader meets the rule that only passwords with a 0xff byte can meet
// before the rule itself.
TEST(ManualPage, SaysFirstThatNoTextMeetsTheRule) {
    const std::string text = rendered_page();
    const std::size_t none = text.find("no ASCII or UTF-8 password can meet it");
    const std::size_t rule = text.find("bcrypt reads 72 bytes of key");
    ASSERT_NE(none, std::string::npos);
    ASSERT_NE(rule, std::string::npos);
    EXPECT_LT(none, rule);
}

// The fresh-machine check runs the first line of a fenced block that is no
// transcript or comment, names tarnwick and quotes a password: that must be
// the run command, which builds the release executable and hashes with it.
TEST(Readme, RunCommandIsTheFirstThatRunsTarnwick) {
    std::string first;
    for (const docs::block& b : docs::readme_blocks()) {
        for (const std::string& line : b) {
            if (first.empty() && !line.starts_with("$ ") && !line.starts_with("#") &&
                line.find("tarnwick") != std::string::npos && line.find_first_of("'\"") != std::string::npos) {
                first = line;
            }
        }
    }
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(sh scripts/need-packages .*&& cmake --preset release && )"
                                                   R"(cmake --build --preset release .*--target tarnwick && )"
                                                   R"(\./build/release/tarnwick '[^']+')")))
        << first;
}

TEST(ManualPage, IsOfThisVersion) {
    std::istringstream page(test::read_file(TARNWICK_MAN_PAGE));
    std::string title;
    std::getline(page, title);
    EXPECT_TRUE(title.starts_with(".TH TARNWICK 1 ")) << title;
    EXPECT_NE(title.find("\"tarnwick " TARNWICK_VERSION "\""), std::string::npos) << title;
}

// Every line the command prints that the page quotes, whole or up to the
// system's reason, and the hash's label, taken from real runs.
TEST(ManualPage, ShowsTheLinesTheCommandPrints) {
    const std::string page = rendered_page();
    ASSERT_FALSE(page.empty());
    const std::string warning = docs::warning_line();
    ASSERT_FALSE(warning.empty());
    const std::string hash = docs::a_hash();
    std::vector<std::string> printed{warning, hash.substr(0, hash.find('$', hash.find('$', 1) + 1) + 1)};
    for (const docs::status_run& run : docs::status_runs()) {
        if (!run.quoted.empty()) {
            printed.push_back(run.quoted);
        }
    }
    for (const std::string& text : printed) {
        EXPECT_NE(page.find(text), std::string::npos) << "the page does not show \"" << text << "\"";
    }
}

}  // namespace
