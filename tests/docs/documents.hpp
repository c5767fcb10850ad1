// README.md and the manual page as a reader sees them, cut into the blocks
// they show commands and configuration in, for the tests that run them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace docs {

// A block's lines, without the indentation they share.
using block = std::vector<std::string>;

std::vector<std::string> lines_of(const std::string& text);

// Every fenced block of README.md.
std::vector<block> readme_blocks();

// The manual page rendered by groff at `width` columns, without bold,
// underlining or hyphenation marks.
std::string rendered_manual(int width);

// The page's displays, in the sections that show commands (EXAMPLES and
// DIAGNOSTICS), each a run of lines indented deeper than the text around it.
std::vector<block> manual_blocks();

// The one block holding `key`; the test fails, and an empty block comes back,
// when none or more than one does.
block the_block(const std::vector<block>& blocks, std::string_view key, std::string_view where);

std::string joined(const block& b);

// `text` with every run of white space made one space, so that filling and
// line breaks do not matter.
std::string flattened(const std::string& text);

// README.md's text under the heading `heading` ("## Exit status", or the
// title "# tarnwick"), up to the next heading of the first or second level.
std::string readme_section(const std::string& heading);

// The rendered manual page's section `name`, its heading left out.
std::vector<std::string> manual_section(const std::string& name);

// The status code of a GET /index.html to 127.0.0.1:`port` with basic authentication.
int http_status(int port, const std::string& user, const std::string& password);

}  // namespace docs
