/*
 * Cuts README.md and the groff-rendered manual page into the pieces tests work on, and asks a
 * local web server for a status code. Both documents are read line by line through lines_of, with
 * a small state machine that tracks whether the current line is inside a fence, a display or a
 * section. Blocks lose their common indentation before they are returned; sections keep theirs. A
 * missing section, a missing or ambiguous block or an unclosed fence is recorded as a test failure
 * without stopping the caller, while socket trouble is thrown as std::runtime_error.
 */
#include "tests/docs/documents.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/tools.hpp"

namespace docs {

namespace {

std::size_t indent_of(const std::string& line) {
    const std::size_t at = line.find_first_not_of(' ');
    // A line of spaces alone counts its full length, so substr(indent_of(line)) stays in range and
    // gives an empty string.
    return at == std::string::npos ? line.size() : at;
}

block without_shared_indent(block b) {
    std::size_t shared = std::string::npos;
    for (const std::string& line : b) {
        // Empty lines have no say, or a blank line inside a block would force the shared indent to
        // 0. Lines indented by 4, 0 (empty) and 6 share 4 and come out indented by 0, 0 and 2.
        if (!line.empty()) {
            shared = std::min(shared, indent_of(line));
        }
    }
    for (std::string& line : b) {
        line = line.size() >= shared ? line.substr(shared) : "";
    }
    return b;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            // The cast keeps bytes above 0x7f, as in UTF-8 passwords, from sign-extending over the
            // bytes already gathered.
            v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // n input bytes give n + 1 characters, the rest is padding: "ab" has n = 2 and becomes
            // "YWI=".
            out += j <= n ? alphabet[(v >> (18 - 6 * j)) & 63U] : '=';
        }
    }
    return out;
}

// Reads errno, so call it directly after the call that failed.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<block> readme_blocks() {
    std::vector<block> blocks;
    std::optional<block> open;
    for (const std::string& line : lines_of(test::read_file(std::filesystem::path(TARNWICK_SOURCE_DIR) / "README.md"))) {
        // The same test opens and closes a block, so an opening fence may carry a language name;
        // fence lines themselves are dropped.
        if (line.substr(indent_of(line)).starts_with("```")) {
            if (open) {
                blocks.push_back(without_shared_indent(*open));
                open.reset();
            } else {
                open.emplace();
            }
        } else if (open) {
            open->push_back(line);
        }
    }
    EXPECT_FALSE(open) << "README.md ends inside a fenced block";
    return blocks;
}

std::string rendered_manual(int width) {
    // -P hands -cbou to the terminal driver, which then writes neither escape sequences nor
    // overstrikes, so that plain string comparison works. LL is the line length and HY=0 turns
    // hyphenation off.
    return test::run_tool(GROFF_PROGRAM, {"-man", "-Tascii", "-P-cbou", "-rLL=" + std::to_string(width) + "n",
                                          "-rHY=0", TARNWICK_MAN_PAGE})
        .out;
}

std::vector<block> manual_blocks() {
    // Wide enough that no line of text is filled into the next.
    const std::vector<std::string> page = lines_of(rendered_manual(1000));
    std::vector<block> blocks;
    bool showing = false;
    block current;
    const auto close = [&] {
        if (!current.empty()) {
            blocks.push_back(without_shared_indent(current));
            current.clear();
        }
    };
    for (const std::string& line : page) {
        if (!line.empty() && line[0] != ' ') {  // a section heading
            close();
            // Text deeper than 7 columns is a display. A line at 7 or less, or an empty one, ends
            // the block, so a display with a blank line in it yields two.
            showing = line == "EXAMPLES" || line == "DIAGNOSTICS";
        } else if (showing && !line.empty() && indent_of(line) > 7) {
            current.push_back(line);
        } else {
            close();
        }
    }
    // A display that runs to the last line has nothing after it to close it.
    close();
    return blocks;
}

block the_block(const std::vector<block>& blocks, std::string_view key, std::string_view where) {
    std::vector<const block*> found;
    for (const block& b : blocks) {
        // Searching the joined text lets a key span a line break.
        if (joined(b).find(key) != std::string::npos) {
            found.push_back(&b);
        }
    }
    if (found.size() != 1) {
        ADD_FAILURE() << where << " has " << found.size() << " blocks that show \"" << key << "\", not one";
        return {};
    }
    return *found[0];
}

std::string joined(const block& b) {
    std::string text;
    for (const std::string& line : b) {
        text += line + "\n";
    }
    return text;
}

std::string flattened(const std::string& text) {
    std::string flat;
    for (const char c : text) {
        if (c != ' ' && c != '\n' && c != '\t') {
            // Leading white space vanishes, but a trailing run leaves one space: " a \n b "
            // becomes "a b ".
            flat += c;
        } else if (!flat.empty() && flat.back() != ' ') {
            flat += ' ';
        }
    }
    return flat;
}

std::string readme_section(const std::string& heading) {
    std::string section;
    bool in = false;
    bool fenced = false;
    for (const std::string& line : lines_of(test::read_file(std::filesystem::path(TARNWICK_SOURCE_DIR) / "README.md"))) {
        // Flips on each fence line, so that a shell comment such as "# note" inside a block is not
        // taken for a heading.
        fenced = fenced != line.substr(indent_of(line)).starts_with("```");
        if (!fenced && (line.starts_with("# ") || line.starts_with("## "))) {
            in = line == heading;
        } else if (in) {
            section += line + "\n";
        }
    }
    EXPECT_FALSE(section.empty()) << "README.md has no section \"" << heading << "\"";
    return section;
}

std::vector<std::string> manual_section(const std::string& name) {
    std::vector<std::string> section;
    bool in = false;
    for (const std::string& line : lines_of(rendered_manual(1000))) {
        if (!line.empty() && line[0] != ' ') {
            in = line == name;
        } else if (in) {
            section.push_back(line);
        }
    }
    EXPECT_FALSE(section.empty()) << "the manual page has no section " << name;
    return section;
}

int http_status(int port, const std::string& user, const std::string& password) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    try {
        while (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            if (errno != EINTR) {
                fail("connect to 127.0.0.1:" + std::to_string(port));
            }
        }
        // HTTP/1.0 without keep-alive has the server close the connection after its answer, which
        // is what ends the read loop below.
        const std::string request = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                    base64(user + ":" + password) + "\r\n\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
            if (n < 0 && errno != EINTR) {
                fail("write");
            }
            // A short write advances by what was taken; an interrupted one adds 0 and is tried
            // again.
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n == 0) {
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("read");
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (...) {
        // The exception's message is already built, so close cannot disturb the errno it reports.
        close(fd);
        throw;
    }
    close(fd);
    // "HTTP/1.1 200 OK"
    const std::size_t space = answer.find(' ');
    // Three characters must follow the space: in the line above it is at 8, so at least 12 are
    // needed, and the code is taken from 9 to 11.
    if (!answer.starts_with("HTTP/") || space == std::string::npos || answer.size() < space + 4) {
        throw std::runtime_error("not an HTTP answer: " + answer);
    }
    return std::stoi(answer.substr(space + 1, 3));
}

}  // namespace docs
