// The examples of README and the manual page, each run as the page shows it,
// in the shell it names, with tarnwick first on PATH, in a scratch folder that
// is also HOME: what the page says comes out is what comes out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/packaging/tools.hpp"
#include "tests/support/hash_checks.hpp"

namespace {

namespace fs = std::filesystem;

enum class page { readme, manual };
enum class command { built, failing };  // the tarnwick on PATH

// In an expected text, a 60-byte hash of the case's password.
constexpr std::string_view hash_mark = "{HASH}";

// One run of a page's snippet and what must come of it. The rows below name their fields, so these
// must stay in the order the rows use. What a row leaves out means status 0, nothing on standard
// output or error, and no file checked.
struct example {
    std::string name;
    page where;
    // Changes only the text looked up in the page; the shell is given the line without "$ ".
    bool prompt;                     // shown after "$ "
    const char* shell;               // "sh" (dash on Debian) or "bash"
    std::vector<std::string> lines;  // each as the page shows it; run one after the other
    std::string password;            // what the hashes in the results are of
    // With nullopt neither name is set, since the child starts from an empty environment.
    std::optional<std::string> variable = std::nullopt;  // $password and $pw, if set
    std::string input = "";                               // standard input
    std::map<std::string, std::string> files = {};        // made before the run
    command tarnwick = command::built;
    int status = 0;
    std::string out = "";              // exactly, with hash marks
    // When this has entries, `out` is not compared at all.
    std::vector<std::string> out_has = {};  // instead: texts standard output holds
    std::string err_begins = "";       // standard error starts with this (all of it if empty)
    std::string written = "";          // the file the example writes...
    std::string written_holds = "";    // ...and exactly what it holds, with hash marks
    bool report = false;               // a fatal report in ./report, and the debug files
                                       // of the package where dpkg would install them
};

// GoogleTest finds this by argument-dependent lookup and prints a case by its name.
void PrintTo(const example& e, std::ostream* os) { *os << e.name; }

// `actual` against `expected`, hash marks standing for hashes of `password`.
void expect_text(const std::string& what, const std::string& expected, const std::string& actual,
                 const std::string& password) {
    // `at` moves through `actual` and `from` through `expected`. For "alice:{HASH}\n" the literal
    // takes 0 to 5, the hash 6 to 65 and the newline 66, so the text must be 67 bytes long.
    std::size_t at = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t mark = expected.find(hash_mark, from);
        // Without a further mark the count is npos, which takes the rest of `expected`.
        const std::string literal = expected.substr(from, mark == std::string::npos ? mark : mark - from);
        // A failed ASSERT leaves only this function; the test that called it goes on to its next
        // check.
        ASSERT_EQ(actual.substr(at, literal.size()), literal) << what << ":\n" << actual;
        at += literal.size();
        if (mark == std::string::npos) {
            // The last literal must also end the text, so an empty `expected` demands an empty
            // `actual`.
            EXPECT_EQ(at, actual.size()) << what << " goes on: " << actual;
            return;
        }
        // The salt is random, so these 60 bytes can't be compared with a fixed text and are
        // checked against the password instead.
        test::expect_hash_of(password, actual.substr(at, 60));
        at += 60;
        from = mark + hash_mark.size();
    }
}

// A newline at the end adds no empty last line, and an empty text gives no lines; blank lines
// within the text are kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Strips spaces only, not tabs. A line of nothing but spaces becomes empty, so it equals a blank
// line.
std::string without_indent(const std::string& line) {
    const auto start = line.find_first_not_of(' ');
    return start == std::string::npos ? "" : line.substr(start);
}

// The page as a reader sees it, a line at a time and wide enough not to wrap.
std::vector<std::string> page_lines(page where) {
    if (where == page::readme) {
        // This is the Markdown source, not a rendering, so snippets are matched against the raw
        // lines.
        return split_lines(test::read_file(fs::path(TARNWICK_SOURCE_DIR) / "README.md"));
    }
    // The options after -P go to groff's terminal driver and turn off colour escapes and the
    // overstriking used for bold and underline, which would otherwise break up the words that are
    // searched for.
    return split_lines(
        test::run_tool(GROFF_PROGRAM, {"-man", "-Tascii", "-P-cbou", "-rLL=300n", TARNWICK_MAN_PAGE}).out);
}

// Whether the page shows `snippet`'s lines one after the other (leading blanks
// aside, which the manual page adds).
bool page_shows(const std::vector<std::string>& page, const std::string& snippet) {
    const std::vector<std::string> wanted = split_lines(snippet);
    // The sum is on the left because page.size() - wanted.size() would wrap around for a page
    // shorter than the snippet.
    for (std::size_t i = 0; i + wanted.size() <= page.size(); ++i) {
        bool all = true;
        for (std::size_t j = 0; j < wanted.size() && all; ++j) {
            // A snippet of one line may also stand inside a longer page line, such as a sentence.
            // Lines of a longer snippet must each match a whole page line, apart from the indent.
            all = without_indent(page[i + j]) == without_indent(wanted[j]) ||
                  (wanted.size() == 1 && page[i + j].find(wanted[j]) != std::string::npos);
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// Makes missing parent folders too, as ".secrets/db-password" needs. The default mode is 0600, so
// a script has to ask for the execute bit.
void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

class Example : public testing::TestWithParam<example> {};

// First looks for each snippet in its page, then sets up the scratch home, runs all the lines in
// one shell, and compares status, output, errors and the written file. A snippet the page lacks
// fails the test but is still run.
TEST_P(Example, RunsAsShown) {
    if (TARNWICK_SANITIZED) {
        GTEST_SKIP() << "the examples are run once, with the release build";
    }
    const example& e = GetParam();
    // Both kinds of case use the packaged executable, so this check stands before the first call
    // of test::packages().
    if (e.tarnwick == command::failing || e.report) {
        SKIP_WITHOUT_PACKAGES();
    }

    const std::vector<std::string> shown = page_lines(e.where);
    for (const std::string& line : e.lines) {
        // The prompt goes before the first line of an entry only; further lines of the same entry
        // are looked up as they are.
        const std::string snippet = (e.prompt ? "$ " : "") + line;
        EXPECT_TRUE(page_shows(shown, snippet))
            << (e.where == page::readme ? "README.md" : "the manual page") << " does not show:\n" << snippet;
    }

    test::scratch_dir home;
    const fs::path bin = home.path() / ".bin";
    fs::create_directories(bin);
    // Left empty for the other cases, so that they run without packages.
    const std::string packaged = e.tarnwick == command::failing || e.report ? test::packages().exe.string() : "";
    if (e.tarnwick == command::built) {
        fs::create_symlink(TARNWICK_EXE, bin / "tarnwick");
    } else {
        // A wrapper script stands in for the program and makes getrandom fail with EIO. Its exec
        // passes the exit status straight through, and "$@" keeps an argument with blanks in one
        // piece.
        write_file(bin / "tarnwick",
                   "#!/bin/sh\nexec " FAULT_LAUNCHER " --getrandom-errno=EIO -- " + packaged + " tarnwick \"$@\"\n",
                   fs::perms::owner_all);
    }
    for (const auto& [name, text] : e.files) {
        write_file(home.path() / name, text);
    }
    // The entries become one script for one shell, so a variable set by the first, such as
    // password=$(< file), is still there for the second.
    std::string script;
    for (const std::string& line : e.lines) {
        script += line + "\n";
    }
    if (e.report) {
        // Provokes the fatal error for real and keeps its standard error as ./report, which the
        // example then reads.
        test::outcome failed = test::run_program(
            FAULT_LAUNCHER, {FAULT_LAUNCHER, "--getrandom-errno=EIO", "--", packaged, "tarnwick", "pw"});
        ASSERT_TRUE(failed.exited_with(2)) << failed.describe();
        write_file(home.path() / "report", failed.err);
        // The one change to the command: the -dbgsym package extracted, not installed.
        const std::string installed = "/usr/lib/debug/";
        const std::string extracted = (test::packages().root / "usr/lib/debug").string() + "/";
        for (auto at = script.find(installed); at != std::string::npos; at = script.find(installed, at)) {
            script.replace(at, installed.size(), extracted);
            // Steps past the new text, because the extracted path itself ends in
            // "/usr/lib/debug/"; a search from the old position would find it again and never
            // finish.
            at += extracted.size();
        }
    }
    // Written even when `input` is empty, so the shell then meets end of file at once instead of
    // reading the test's own standard input.
    write_file(home.path() / ".input", e.input);

    const std::string shell = std::string(e.shell) == "bash" ? BASH_PROGRAM : "/bin/sh";
    // The scratch folder comes first, so "tarnwick" means the one placed there, while cat, grep
    // and the like come from the system.
    const std::string path = bin.string() + ":/usr/bin:/bin";
    test::outcome run = test::run({.path = shell,
                                   .argv = {e.shell, "-c", script},
                                   .in_child =
                                       [&] {
                                           // Has to come before the open below, whose path is
                                           // relative. Status 126 is one no case expects, so a
                                           // failed setup shows up as a wrong status.
                                           if (chdir(home.path().c_str()) != 0) {
                                               _exit(126);
                                           }
                                           // The flag closes this descriptor at exec; the copy
                                           // dup2 makes as standard input doesn't inherit it and
                                           // stays open.
                                           int input = open(".input", O_RDONLY | O_CLOEXEC);
                                           if (input < 0 || dup2(input, STDIN_FILENO) < 0) {
                                               _exit(126);
                                           }
                                           // Keeps a $password or $pw of the caller from reaching
                                           // the example. What the example needs is set again
                                           // below.
                                           clearenv();
                                           setenv("PATH", path.c_str(), 1);
                                           setenv("HOME", home.path().c_str(), 1);
                                           // Fixes the language of messages compared word for
                                           // word, such as "No space left on device", and has
                                           // Python take text as UTF-8.
                                           setenv("LC_ALL", "C.UTF-8", 1);
                                           if (e.variable) {
                                               // README writes $password and the manual page $pw;
                                               // setting both lets a case ignore which page it is
                                               // for.
                                               setenv("password", e.variable->c_str(), 1);
                                               setenv("pw", e.variable->c_str(), 1);
                                           }
                                       },
                                   .capture_out = true,
                                   .capture_err = true});

    // Stops here on a wrong status, with both outputs in the message, since the comparisons below
    // would only repeat the failure.
    ASSERT_TRUE(run.exited_with(e.status)) << run.describe() << "\nstdout: " << run.out << "\nstderr: " << run.err;
    if (e.out_has.empty()) {
        expect_text("standard output", e.out, run.out, e.password);
    }
    for (const std::string& text : e.out_has) {
        EXPECT_NE(run.out.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << run.out;
    }
    if (e.err_begins.empty()) {
        // An example that names no error text must leave standard error empty.
        EXPECT_EQ(run.err, "");
    } else {
        // Only the start is compared: a fatal error's first line is followed by its report.
        EXPECT_TRUE(run.err.starts_with(e.err_begins)) << run.err;
    }
    if (!e.written.empty()) {
        expect_text(e.written, e.written_holds, test::read_file(home.path() / e.written), e.password);
    }
}

// One byte over bcrypt's limit of 72, so the shortest password that is refused for its length.
const std::string long_password(73, 'x');
// "Input/output error" is the system's text for EIO, the error the launcher injects.
const std::string fatal_first_line = "fatal error: failed to read random data: getrandom: Input/output error\n";

// The password and hash travel as environment variables and are read through os.environb as bytes,
// so the UTF-8 password of the case reaches checkpw unchanged.
const std::string readme_python = R"EX(hash=$(tarnwick "$password")
PW="$password" HASH="$hash" /usr/bin/python3 -c \
    'import bcrypt, os; print(bcrypt.checkpw(os.environb[b"PW"], os.environb[b"HASH"]))')EX";

// An assignment takes the exit status of its command substitution, which is what lets `if` see
// whether tarnwick failed. The message kept in tarnwick.err then decides between the two failure
// branches.
const std::string readme_script = R"EX(if hash=$(tarnwick "$password" 2>tarnwick.err); then
    printf 'alice:%s\n' "$hash" >> users.htpasswd
elif grep -q 'password length exceeds 72 bytes' tarnwick.err; then
    echo "refused: bcrypt takes at most 72 bytes" >&2; exit 1
else
    echo "no hash made:" >&2; cat tarnwick.err >&2; exit 1
fi)EX";

// The empty IFS keeps leading and trailing blanks, and -r keeps backslashes. The lone echo
// supplies the newline expected after the hash.
const std::string readme_read = R"EX(IFS= read -rs password          # bash: typed without echo, kept byte for byte
tarnwick "$password"; echo
unset password)EX";

// Command substitution drops newlines at the end, so the file "from a file\n" gives the password
// "from a file".
const std::string readme_file = R"EX(password=$(cat ~/.secrets/db-password)
tarnwick "$password" > db-password.hash)EX";

// The build id names the debug file by its first two digits and the rest: abcdef gives
// ab/cdef.debug. The second sed takes the address from frame lines such as "    #0 0x1a2b", and
// its output is unquoted so that each address becomes an argument of its own.
const std::string readme_trace = R"EX(id=$(sed -n 's/^    build-id //p' report)
addr2line -f -C -e "/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug" $(sed -n 's/^    #[0-9]* \(0x[0-9a-f]*\)$/\1/p' report))EX";

// The text contains )" itself, which would end a raw string that had no EX delimiter.
const std::string manual_htpasswd = R"EX(IFS= read -rs pw
printf 'alice:%s\n' "$(tarnwick "$pw")" >> .htpasswd
unset pw)EX";

// printf '%s' adds no newline, which would otherwise count as part of the password. A match makes
// sys.exit(False), that is status 0, so "match" is printed only then.
const std::string manual_python = R"EX(hash=$(tarnwick "$pw")
printf '%s' "$pw" | python3 -c 'import bcrypt, sys
sys.exit(not bcrypt.checkpw(sys.stdin.buffer.read(), sys.argv[1].encode()))' "$hash" \
    && echo match)EX";

// The same steps as README's script, with $pw and .htpasswd in place of $password and
// users.htpasswd.
const std::string manual_script = R"EX(if hash=$(tarnwick "$pw" 2>tarnwick.err); then
    printf 'alice:%s\n' "$hash" >> .htpasswd
elif grep -q 'password length exceeds 72 bytes' tarnwick.err; then
    echo "refused: bcrypt takes at most 72 bytes" >&2; exit 1
else
    echo "no hash made:" >&2; cat tarnwick.err >&2; exit 1
fi)EX";

// The path is relative to the scratch folder, which is HOME in the run, so ~/.secrets in the
// snippets leads here.
const std::map<std::string, std::string> secret_file = {{".secrets/db-password", "from a file\n"}};

// The script that tells a refused password from the other failures, as each
// page shows it: a hash, a refusal, and a failing random source.
std::vector<example> script_cases(page where, const std::string& script, const std::string& written) {
    // Keeps the names apart when both pages yield the same three cases, as GoogleTest takes no
    // name twice in a suite.
    const std::string prefix = where == page::readme ? "Readme" : "Manual";
    const auto name = [&](const char* what) { return prefix + what; };
    // One case for each branch of the script. Only the first checks the written file; the other
    // two end with status 1 and are told apart by their first line on standard error.
    return {
        example{.name = name("ScriptHashes"), .where = where, .prompt = false, .shell = "sh", .lines = {script},
                .password = "good enough", .variable = "good enough", .written = written,
                .written_holds = "alice:{HASH}\n"},
        example{.name = name("ScriptRefuses"), .where = where, .prompt = false, .shell = "sh", .lines = {script},
                .password = "", .variable = long_password, .status = 1,
                .err_begins = "refused: bcrypt takes at most 72 bytes\n"},
        example{.name = name("ScriptOtherFailure"), .where = where, .prompt = false, .shell = "sh",
                .lines = {script}, .password = "", .variable = "good enough", .tarnwick = command::failing,
                .status = 1, .err_begins = "no hash made:\n" + fatal_first_line},
    };
}

std::vector<example> all_examples() {
    // The shell's status is that of its last command. In ReadmeFullDisk this is the echo, so
    // `status` stays 0 while tarnwick's own 1 appears in the output.
    std::vector<example> examples{
        // README
        example{.name = "ReadmeHash", .where = page::readme, .prompt = true, .shell = "sh",
                .lines = {"tarnwick 'correct horse battery staple'"},
                .password = "correct horse battery staple", .out = "{HASH}"},
        example{.name = "ReadmeFullDisk", .where = page::readme, .prompt = true, .shell = "sh",
                .lines = {"tarnwick 'correct horse battery staple' > /dev/full; echo \"status $?\""},
                .password = "", .out = "status 1\n",
                .err_begins = "Error: cannot write the hash: No space left on device\n"},
        example{.name = "ReadmeHtpasswd", .where = page::readme, .prompt = false, .shell = "sh",
                .lines = {R"EX(printf 'alice:%s\n' "$(tarnwick "$password")" >> users.htpasswd)EX"},
                .password = "it's a \"secret\" $HOME", .variable = "it's a \"secret\" $HOME",
                .written = "users.htpasswd", .written_holds = "alice:{HASH}\n"},
        example{.name = "ReadmePythonCheck", .where = page::readme, .prompt = false, .shell = "sh",
                .lines = {readme_python}, .password = "p\xc3\xa4ssword", .variable = "p\xc3\xa4ssword",
                .out = "True\n"},
        example{.name = "ReadmeReadKeepsBlanks", .where = page::readme, .prompt = false, .shell = "bash",
                .lines = {readme_read}, .password = "  blanks kept  ", .input = "  blanks kept  \n",
                .out = "{HASH}\n"},
        example{.name = "ReadmeFileAnyShell", .where = page::readme, .prompt = false, .shell = "sh",
                .lines = {readme_file}, .password = "from a file", .files = secret_file,
                .written = "db-password.hash", .written_holds = "{HASH}"},
        example{.name = "ReadmeFileBash", .where = page::readme, .prompt = false, .shell = "bash",
                .lines = {"password=$(< ~/.secrets/db-password)", R"EX(tarnwick "$password" > db-password.hash)EX"},
                .password = "from a file", .files = secret_file, .written = "db-password.hash",
                .written_holds = "{HASH}"},
        // What README warns of: dash reads nothing that way, and hashes the empty password.
        example{.name = "ReadmeFileDashIsEmpty", .where = page::readme, .prompt = false, .shell = "sh",
                .lines = {"password=$(< ~/.secrets/db-password)", R"EX(tarnwick "$password" > db-password.hash)EX"},
                .password = "", .files = secret_file, .written = "db-password.hash", .written_holds = "{HASH}"},
        example{.name = "ReadmeResolveTrace", .where = page::readme, .prompt = false, .shell = "sh",
                .lines = {readme_trace}, .password = "", .out_has = {"platform::random::fill(", "\nmain\n"},
                .report = true},
        // The manual page
        example{.name = "ManualHash", .where = page::manual, .prompt = true, .shell = "sh",
                .lines = {"tarnwick 'correct horse battery staple'; echo"},
                .password = "correct horse battery staple", .out = "{HASH}\n"},
        example{.name = "ManualHtpasswd", .where = page::manual, .prompt = false, .shell = "bash",
                .lines = {manual_htpasswd}, .password = " typed, blanks and all ",
                .input = " typed, blanks and all \n", .written = ".htpasswd", .written_holds = "alice:{HASH}\n"},
        example{.name = "ManualPythonCheck", .where = page::manual, .prompt = false, .shell = "sh",
                .lines = {manual_python}, .password = "p\xc3\xa4ssword", .variable = "p\xc3\xa4ssword",
                .out = "match\n"},
        example{.name = "ManualReadNoHistory", .where = page::manual, .prompt = false, .shell = "bash",
                .lines = {R"EX(IFS= read -rs pw && tarnwick "$pw"; unset pw)EX"}, .password = "\tand blanks ",
                .input = "\tand blanks \n", .out = "{HASH}"},
        example{.name = "ManualFileAnyShell", .where = page::manual, .prompt = false, .shell = "sh",
                .lines = {R"EX(tarnwick "$(cat password-file)")EX"}, .password = "from a file",
                .files = {{"password-file", "from a file\n"}}, .out = "{HASH}"}};
    for (auto& e : script_cases(page::readme, readme_script, "users.htpasswd")) {
        examples.push_back(e);
    }
    for (auto& e : script_cases(page::manual, manual_script, ".htpasswd")) {
        examples.push_back(e);
    }
    return examples;
}

// The name becomes the last part of the test's full name, as in
// Pages/Example.RunsAsShown/ReadmeHash, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pages, Example, testing::ValuesIn(all_examples()),
                         [](const testing::TestParamInfo<example>& info) { return info.param.name; });

}  // namespace
