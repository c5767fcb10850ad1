// The manual page: clean for groff, of this version, and showing the very
// texts the command prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/packaging/tools.hpp"

namespace {

// The page as a reader sees it, with every run of white space made one
// space, so that filling and justification do not matter.
std::string rendered_page() {
    test::tool_result page =
        test::run_tool(GROFF_PROGRAM, {"-man", "-Tascii", "-P-cbou", "-rLL=300n", TARNWICK_MAN_PAGE});
    std::string flat;
    for (char c : page.out) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space) {
            flat += c;
        } else if (!flat.empty() && flat.back() != ' ') {
            flat += ' ';
        }
    }
    return flat;
}

std::string without_line_feed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(ManualPage, GroffFindsNothingToWarnAbout) {
    test::tool_result lint = test::run_tool(GROFF_PROGRAM, {"-man", "-ww", "-z", TARNWICK_MAN_PAGE});
    EXPECT_TRUE(lint.ok);
    EXPECT_EQ(lint.err, "");
}

TEST(ManualPage, IsOfThisVersion) {
    std::istringstream page(test::read_file(TARNWICK_MAN_PAGE));
    std::string title;
    std::getline(page, title);
    EXPECT_TRUE(title.starts_with(".TH TARNWICK 1 ")) << title;
    EXPECT_NE(title.find("\"tarnwick " TARNWICK_VERSION "\""), std::string::npos) << title;
}

TEST(ManualPage, ShowsTheLinesTheCommandPrints) {
    const std::string page = rendered_page();
    ASSERT_FALSE(page.empty());

    test::outcome usage = test::run_program(TARNWICK_EXE, {"tarnwick"});
    ASSERT_TRUE(usage.exited_with(1)) << usage.describe();
    test::outcome too_long = test::run_program(TARNWICK_EXE, {"tarnwick", std::string(73, 'a')});
    ASSERT_TRUE(too_long.exited_with(1)) << too_long.describe();

    for (const std::string& text : {
             without_line_feed(usage.err),
             without_line_feed(too_long.err),
             std::string("getrandom: blocked for 60 seconds waiting to read random data from the kernel"),
             std::string("fatal error: failed to read random data: "),
             std::string("$2a$10$"),
         }) {
        EXPECT_NE(page.find(text), std::string::npos) << "the page does not show \"" << text << "\"";
    }
}

}  // namespace
