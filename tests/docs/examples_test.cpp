// The examples of README and the manual page, taken from the documents' own
// text and run as a reader would run them: in the shell they name, with the
// reader's PATH and tarnwick first on it, in a scratch folder that is also
// HOME; the servers that the configuration examples are for serve those very
// lines on loopback. What the page says comes out is what comes out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/servers.hpp"
#include "tests/docs/documents.hpp"
#include "tests/support/tools.hpp"
#include "tests/support/hash_checks.hpp"

namespace {

namespace fs = std::filesystem;

enum class page { readme, manual };
enum class kind {
    script,      // the block's lines, run as a script
    transcript,  // "$ " lines run, the other lines what they print (both streams)
    nginx,       // configuration lines that nginx serves
    apache,      // configuration lines that Apache httpd serves
};
enum class command { built, failing };  // the tarnwick on PATH
enum class trace { none, release, packaged };

// In an expected text, a 60-byte hash of the case's password.
constexpr std::string_view hash_mark = "{HASH}";
// In an expected standard error, the first line the failing tarnwick prints.
constexpr std::string_view report_mark = "{REPORT}";

struct example {
    std::string name = "";
    page where = page::readme;
    std::string key = "";             // what the block shows, to find it by
    kind how = kind::script;
    std::string script = "";          // instead of a block: a command README shows inline,
    std::string inline_shown = "";    // ...as this text between backquotes
    std::string after = "";           // run after the example, to show what it did
    const char* shell = "sh";         // "sh" (dash on Debian), "bash", or "bash -i" (interactive)
    std::string password = "";        // what the hashes in the results are of
    std::optional<std::string> variable = std::nullopt;  // $password and $pw, if set
    bool hash_given = false;          // $hash: a hash tarnwick printed of the password
    std::string input = "";           // standard input
    std::map<std::string, std::string> files = {};  // made before the run
    std::map<std::string, std::string> links = {};  // symbolic links made before the run
    std::string first = "";           // the key of a README block run before, in the same folder
    command tarnwick = command::built;
    bool postgres = false;            // a PostgreSQL server, named by PGHOST, PGUSER and PGDATABASE
    trace report = trace::none;       // a fatal report in ./report, FILE the file to resolve it with
    int status = 0;
    std::string out = "";             // exactly, with hash marks
    std::function<void(const std::string&)> check_out = {};  // instead of `out`
    std::string err = "";             // exactly
    std::string err_has = "";         // instead: a text standard error holds, report marks
                                      // standing for the failing tarnwick's first line
    std::string written = "";         // a file the example writes...
    std::string written_holds = "";   // ...and exactly what it holds, with hash marks
    std::function<void(const fs::path& home)> then = {};
};

void PrintTo(const example& e, std::ostream* os) { *os << e.name; }

using test::open_to_all;
using test::readable_by_all;
using test::write_file;

// One that runs the Debian package's command, and so waits for its build.
bool runs_the_package(const example& e) { return e.tarnwick == command::failing || e.report == trace::packaged; }

// `actual` against `expected`, hash marks standing for hashes of `password`.
void expect_text(const std::string& what, const std::string& expected, const std::string& actual,
                 const std::string& password) {
    std::size_t at = 0;
    std::size_t from = 0;
    std::vector<test::printed_hash> hashes;
    for (;;) {
        const std::size_t mark = expected.find(hash_mark, from);
        const std::string literal = expected.substr(from, mark == std::string::npos ? mark : mark - from);
        ASSERT_EQ(actual.substr(at, literal.size()), literal) << what << ":\n" << actual;
        at += literal.size();
        if (mark == std::string::npos) {
            EXPECT_EQ(at, actual.size()) << what << " goes on: " << actual;
            test::expect_hashes_of(password, hashes);
            return;
        }
        hashes.push_back({.hash = actual.substr(at, 60), .from = what + ", hash " + std::to_string(hashes.size() + 1)});
        at += 60;
        from = mark + hash_mark.size();
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    ASSERT_NE(text.find(from), std::string::npos) << "no \"" << from << "\" in:\n" << text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The hash strings a page shows, each checked against the password, and
// made hash marks.
std::string hashes_marked(std::string shown, const std::string& password) {
    const std::regex hash(R"(\$2a\$10\$[./A-Za-z0-9]{53})");
    std::string marked;
    std::smatch m;
    std::vector<test::printed_hash> hashes;
    while (std::regex_search(shown, m, hash)) {
        hashes.push_back({.hash = m.str(), .from = "hash " + std::to_string(hashes.size() + 1) + " shown"});
        marked += m.prefix().str() + std::string(hash_mark);
        shown = m.suffix().str();
    }
    test::expect_hashes_of(password, hashes);
    return marked + shown;
}

// How to start the web server with the example's lines, in `dir`, its users'
// file `users`, on `port`.
test::launch web_server(kind how, std::string lines, const fs::path& dir, const fs::path& users, int port) {
    if (how == kind::nginx) {
        replace_all(lines, "/etc/nginx/users.htpasswd", users.string());
        return test::nginx("/usr/sbin/nginx", dir, port, lines);
    }
    replace_all(lines, "/etc/apache2/users.htpasswd", users.string());
    replace_all(lines, "/var/www/html", dir.string() + "/docs");
    return test::apache_httpd("/usr/sbin/apache2", dir, port, lines);
}

std::string fresh_hash(const std::string& password) {
    const test::outcome made = test::run({.path = TARNWICK_EXE, .argv = {"tarnwick", password}});
    EXPECT_TRUE(made.exited_with(0)) << made.describe();
    return made.out;
}

class Example : public testing::TestWithParam<example> {
protected:
    // Runs `script` in the case's shell, in `home`.
    test::outcome run_script(const example& e, const fs::path& home, const std::string& script,
                             const std::map<std::string, std::string>& extra_env) {
        const std::string path = (home / ".bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        const std::string shell(e.shell);
        const bool interactive = shell == "bash -i";
        std::vector<std::string> argv = shell == "sh" ? std::vector<std::string>{"sh", "-c", script}
                                        : interactive ? std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"}
                                                      : std::vector<std::string>{"bash", "-c", script};
        write_file(home / ".input", interactive ? script : e.input);
        return test::run({.path = shell == "sh" ? "/bin/sh" : BASH_PROGRAM,
                          .argv = argv,
                          .in_child =
                              [&] {
                                  if (chdir(home.c_str()) != 0) {
                                      _exit(126);
                                  }
                                  const int input = open(".input", O_RDONLY | O_CLOEXEC);
                                  if (input < 0 || dup2(input, STDIN_FILENO) < 0) {
                                      _exit(126);
                                  }
                                  setenv("PATH", path.c_str(), 1);
                                  setenv("HOME", home.c_str(), 1);
                                  setenv("LC_ALL", "C.UTF-8", 1);
                                  for (const char* name : {"password", "pw", "hash", "PGHOST", "HISTFILE"}) {
                                      unsetenv(name);
                                  }
                                  if (e.variable) {
                                      setenv("password", e.variable->c_str(), 1);
                                      setenv("pw", e.variable->c_str(), 1);
                                  }
                                  for (const auto& [name, value] : extra_env) {
                                      setenv(name.c_str(), value.c_str(), 1);
                                  }
                              },
                          .capture_out = true,
                          .capture_err = true});
    }
};

TEST_P(Example, RunsAsShown) {
    const example& e = GetParam();
    if (runs_the_package(e)) {
        SKIP_WITHOUT_PACKAGES();
    }
    const bool serves = e.how == kind::nginx || e.how == kind::apache || e.postgres;
    if (serves && geteuid() == 0 && !test::nobody()) {
        GTEST_SKIP() << "run as root, the servers are started as \"nobody\", and there is no such user here";
    }
    if (e.how == kind::nginx || e.how == kind::apache) {
        try {
            test::free_loopback_port();
        } catch (const std::runtime_error& why) {
            GTEST_SKIP() << "the web servers are asked on loopback, which is not to be had here: " << why.what();
        }
    }

    // The example as the page shows it.
    std::string script;
    std::string expected_out = e.out;
    if (!e.inline_shown.empty() || !e.script.empty()) {
        const std::string readme = test::read_file(fs::path(TARNWICK_SOURCE_DIR) / "README.md");
        const std::string shown = e.inline_shown.empty() ? e.script : e.inline_shown;
        ASSERT_NE(readme.find("`" + shown + "`"), std::string::npos) << "README.md does not show `" << shown << "`";
        script = e.script + "\n";
    } else {
        const std::vector<docs::block> blocks = e.where == page::readme ? docs::readme_blocks() : docs::manual_blocks();
        const docs::block shown =
            docs::the_block(blocks, e.key, e.where == page::readme ? "README.md" : "the manual page");
        ASSERT_FALSE(shown.empty());
        if (e.how == kind::transcript) {
            script = "exec 2>&1\n";
            expected_out.clear();
            for (const std::string& line : shown) {
                if (line.starts_with("$ ")) {
                    script += line.substr(2) + "\n";
                } else {
                    expected_out += line + "\n";
                }
            }
            // The hashes the page shows are checked, and stand for those the run prints.
            expected_out = hashes_marked(expected_out, e.password);
        } else {
            script = docs::joined(shown);
        }
    }

    test::scratch_dir scratch;
    const fs::path home = scratch.path();
    const fs::path bin = home / ".bin";
    fs::create_directories(bin);
    const std::string packaged = runs_the_package(e) ? test::packages().exe.string() : "";
    if (e.tarnwick == command::built) {
        fs::create_symlink(TARNWICK_EXE, bin / "tarnwick");
    } else {
        write_file(bin / "tarnwick",
                   "#!/bin/sh\nexec " FAULT_LAUNCHER " --getrandom-errno=EIO -- " + packaged + " tarnwick \"$@\"\n",
                   fs::perms::owner_all);
    }
    for (const auto& [name, text] : e.files) {
        write_file(home / name, text);
    }
    for (const auto& [name, target] : e.links) {
        fs::create_directories((home / name).parent_path());
        fs::create_symlink(target, home / name);
    }

    std::map<std::string, std::string> env;
    if (e.hash_given) {
        env["hash"] = fresh_hash(e.password);
    }
    if (e.report != trace::none) {
        const std::string exe = e.report == trace::release ? std::string(TARNWICK_EXE) : packaged;
        test::outcome failed =
            test::run({.path = FAULT_LAUNCHER,
                       .argv = {FAULT_LAUNCHER, "--getrandom-errno=EIO", "--", exe, "tarnwick", "pw"}});
        ASSERT_TRUE(failed.exited_with(2)) << failed.describe();
        write_file(home / "report", failed.err);
        // FILE: the executable, or the debug file the -dbgsym package holds for it.
        const std::string file =
            e.report == trace::release
                ? exe
                : (test::packages().root / test::debug_file_for(test::build_id(exe))).string();
        ASSERT_TRUE(fs::exists(file)) << file;
        replace_all(script, " FILE ", " " + file + " ");
    }
    std::unique_ptr<test::server> database;
    std::optional<test::scratch_dir> database_dir;
    if (e.postgres) {
        database_dir.emplace();
        database = test::start_postgres(database_dir->path(), test::postgres_bin());
        env["PGHOST"] = database_dir->path().string();
        env["PGUSER"] = "postgres";
        env["PGDATABASE"] = "postgres";
    }

    if (e.how == kind::nginx || e.how == kind::apache) {
        // The users' file made by README's own example, then served by the lines shown.
        ASSERT_FALSE(e.first.empty());
        const test::outcome made = run_script(
            e, home, docs::joined(docs::the_block(docs::readme_blocks(), e.first, "README.md")), env);
        ASSERT_TRUE(made.exited_with(0)) << made.describe();
        fs::permissions(home, open_to_all);
        const fs::path users = home / "users.htpasswd";
        fs::permissions(users, readable_by_all);
        const fs::path served = home / "server";
        fs::create_directory(served);
        fs::permissions(served, open_to_all);
        auto [running, port] = test::start_on_a_free_port(
            [&](int port, const fs::path& log) {
                return test::server::options{.name = e.how == kind::nginx ? "nginx" : "Apache httpd",
                                                .how = web_server(e.how, script, served, users, port),
                                                .log = log,
                                                .stop_signal = SIGTERM,
                                                .ready = {}};
            },
            served / "log");
        const int right = docs::http_status(port, "alice", e.password);
        const int wrong = docs::http_status(port, "alice", e.password + "!");
        const int other = docs::http_status(port, "bob", e.password);
        std::printf("served: alice %d, alice with another password %d, bob %d\n", right, wrong, other);
        EXPECT_EQ(right, 200) << running->log();
        EXPECT_EQ(wrong, 401) << running->log();
        EXPECT_EQ(other, 401) << running->log();
        return;
    }

    if (!e.first.empty()) {
        const test::outcome made = run_script(
            e, home, docs::joined(docs::the_block(docs::readme_blocks(), e.first, "README.md")), env);
        ASSERT_TRUE(made.exited_with(0)) << made.describe();
    }
    const test::outcome run = run_script(e, home, script + e.after, env);
    // What it printed, for the record of a run.
    std::printf("printed: %s\n", run.describe().c_str());
    const std::string shown_err = database ? "\nthe server's log:\n" + database->log() : "";
    ASSERT_TRUE(run.exited_with(e.status)) << run.describe() << shown_err;
    if (e.check_out) {
        e.check_out(run.out);
    } else {
        expect_text("standard output", expected_out, run.out, e.password);
    }
    if (!e.err_has.empty()) {
        std::string err_has = e.err_has;
        if (const std::size_t at = err_has.find(report_mark); at != std::string::npos) {
            const test::outcome failing = test::run({.path = (bin / "tarnwick").string(), .argv = {"tarnwick", "pw"}});
            err_has.replace(at, report_mark.size(), failing.err.substr(0, failing.err.find('\n') + 1));
        }
        EXPECT_NE(run.err.find(err_has), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.err, e.err);
    }
    if (!e.written.empty()) {
        const std::string holds = test::read_file(home / e.written);
        std::printf("wrote %s: \"%s\"\n", e.written.c_str(), test::printable(holds).c_str());
        expect_text(e.written, e.written_holds, holds, e.password);
    }
    if (e.then) {
        e.then(home);
    }
}

const std::string long_password(73, 'x');
// A shell runs the tarnwick it found before, though another is installed
// earlier on its PATH, until it forgets where it found it.
const std::string hash_r_script =
    "PATH=$HOME/.local/bin:$PATH\n"
    "tarnwick pw; echo\n"
    "mkdir -p ~/.local/bin && install -m 755 build/release/tarnwick ~/.local/bin/\n"
    "tarnwick pw; echo\n"
    "hash -r\n"
    "tarnwick pw\n";
const std::string utf8_password = "p\xc3\xa4ssword";

// The output of addr2line -f: a function line and a file-and-line line per
// frame. The frames from #0 on are `functions`, each at a place that matches
// `where`, then the C library's start-up, ending in _start, at none.
void expect_resolved(const std::string& out, const std::vector<std::string>& functions, const std::regex& where) {
    // i386's C library names an object for one frame, and nothing for another.
    const std::regex nowhere(R"((\?\?|[A-Za-z0-9_.-]+\.o)?:\?)");
    const std::vector<std::string> lines = docs::lines_of(out);
    ASSERT_EQ(lines.size() % 2, 0u) << out;
    ASSERT_GT(lines.size() / 2, functions.size()) << out;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        const std::string& function = lines[i];
        const std::string& place = lines[i + 1];
        if (i / 2 < functions.size()) {
            EXPECT_TRUE(function.starts_with(functions[i / 2])) << "frame #" << i / 2 << ": " << function;
            EXPECT_TRUE(std::regex_match(place, where)) << "frame #" << i / 2 << ": " << place;
        } else {
            EXPECT_TRUE(function.starts_with("__libc_start") || function == "_start")
                << "frame #" << i / 2 << ": " << function;
            EXPECT_TRUE(std::regex_match(place, nowhere)) << "frame #" << i / 2 << ": " << place;
        }
    }
    EXPECT_EQ(lines[lines.size() - 2], "_start") << out;
}

const std::vector<std::string> reported_frames = {"platform::fatal::die(", "platform::random::fill(",
                                                   "platform::bcrypt::hash(", "main"};

// The manual page's script that tells a refused password from the other
// failures: a hash, a refusal, and a failing random source.
std::vector<example> script_cases() {
    const page where = page::manual;
    const std::string prefix = "Manual";
    const std::string written = ".htpasswd";
    const std::string key = "2>tarnwick.err";
    return {
        example{.name = prefix + "ScriptHashes", .where = where, .key = key, .password = "good enough",
                .variable = "good enough", .written = written, .written_holds = "alice:{HASH}\n"},
        example{.name = prefix + "ScriptRefuses", .where = where, .key = key, .variable = long_password,
                .status = 1, .err = "refused: bcrypt takes at most 72 bytes\n"},
        example{.name = prefix + "ScriptOtherFailure", .where = where, .key = key, .variable = "good enough",
                .tarnwick = command::failing, .status = 1, .err_has = "no hash made:\n{REPORT}"},
    };
}

std::vector<example> all_examples() {
    std::vector<example> examples{
        // README: what it does, install, usage
        example{.name = "ReadmeFirstHash", .key = "$ tarnwick 'correct horse battery staple'; echo", .how = kind::transcript,
                .password = "correct horse battery staple"},
        example{.name = "ReadmeCopyInstall", .key = "install -m 755", .links = {{"build/release/tarnwick", TARNWICK_EXE}},
                .then =
                    [](const fs::path& home) {
                        const fs::path installed = home / ".local/bin/tarnwick";
                        struct stat st {};
                        ASSERT_EQ(lstat(installed.c_str(), &st), 0) << installed;
                        EXPECT_TRUE(S_ISREG(st.st_mode));
                        EXPECT_EQ(st.st_mode & 07777, 0755u);
                        const test::outcome run = test::run({.path = installed, .argv = {"tarnwick", "installed"}});
                        ASSERT_TRUE(run.exited_with(0)) << run.describe();
                        test::expect_hash_of("installed", run.out);
                    }},
        example{.name = "ReadmeCopyRemove", .script = "rm ~/.local/bin/tarnwick",
                .files = {{".local/bin/tarnwick", "installed"}},
                .then = [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".local/bin/tarnwick")); }},
        // README: what a shell does after the install, and a new login.
        example{.name = "ReadmeLoginPutsLocalBinOnPath", .script = "command -v tarnwick\nsh -l -c 'command -v tarnwick'",
                .inline_shown = "~/.profile", .files = {{".profile", test::read_file("/etc/skel/.profile")}},
                .links = {{".local/bin/tarnwick", TARNWICK_EXE}},
                .check_out =
                    [](const std::string& out) {
                        const std::vector<std::string> found = docs::lines_of(out);
                        ASSERT_EQ(found.size(), 2u) << out;
                        EXPECT_TRUE(found[0].ends_with("/.bin/tarnwick")) << "before the login: " << found[0];
                        EXPECT_TRUE(found[1].ends_with("/.local/bin/tarnwick")) << "after it: " << found[1];
                    }},
        example{.name = "ReadmeHashRInSh", .script = hash_r_script, .inline_shown = "hash -r", .password = "pw",
                .files = {{"build/release/tarnwick", "#!/bin/sh\necho installed\n"}},
                .out = "{HASH}\n{HASH}\ninstalled\n"},
        example{.name = "ReadmeHashRInBash", .script = hash_r_script, .inline_shown = "hash -r", .shell = "bash",
                .password = "pw", .files = {{"build/release/tarnwick", "#!/bin/sh\necho installed\n"}},
                .out = "{HASH}\n{HASH}\ninstalled\n"},
        example{.name = "ReadmeQuoted", .key = "$ tarnwick 'pa$$word", .how = kind::transcript,
                .password = "pa$$word with blanks!"},
        example{.name = "ReadmeUnquotedWords", .script = "tarnwick correct horse battery staple", .password = "correct",
                .out = "{HASH}"},
        example{.name = "ReadmeStar", .script = "tarnwick *", .password = "a-file",
                .files = {{"b-file", ""}, {"a-file", ""}}, .out = "{HASH}"},
        example{.name = "ReadmeStarInEmptyFolder", .script = "tarnwick *", .password = "*", .out = "{HASH}"},
        example{.name = "ReadmeDollarDollar", .script = "tarnwick pa$$word", .after = "echo; echo $$\n",
                .check_out =
                    [](const std::string& out) {
                        // The hash, then the shell's own $$ printed after it.
                        ASSERT_GT(out.size(), 61u) << out;
                        const std::string pid = out.substr(61, out.size() - 62);
                        test::expect_hash_of("pa" + pid + "word", out.substr(0, 60));
                    }},
        example{.name = "ReadmeBangInInteractiveBash", .script = "tarnwick \"pass!word\"", .shell = "bash -i",
                .err_has = "bash: !word: event not found\n"},
        example{.name = "ReadmeSingleQuoteInside", .script = "tarnwick 'it'\\''s'", .password = "it's",
                .out = "{HASH}"},
        example{.name = "ReadmeVariable", .script = "tarnwick \"$password\"", .password = "a b  c",
                .variable = "a b  c", .out = "{HASH}"},
        example{.name = "ReadmeHelp", .script = "tarnwick --help", .password = "--help", .out = "{HASH}"},
        example{.name = "ReadmeShortHelp", .script = "tarnwick -h", .password = "-h", .out = "{HASH}"},
        example{.name = "ReadmeVersion", .script = "tarnwick --version", .password = "--version", .out = "{HASH}"},
        example{.name = "ReadmeDoubleHyphen", .script = "tarnwick --", .password = "--", .out = "{HASH}"},
        // What the missing line ending does in a file, as README says.
        example{.name = "ReadmeNoLineWcCountsZero", .script = "tarnwick pw > f; wc -l < f", .inline_shown = "wc -l",
                .out = "0\n"},
        example{.name = "ReadmeNoLineReadFails", .script = "tarnwick pw > f; read -r line < f; echo $?",
                .inline_shown = "read -r", .out = "1\n"},
        example{.name = "ReadmeNoLineAppendJoins", .script = "tarnwick pw >> f; tarnwick pw >> f",
                .inline_shown = ">>", .password = "pw", .written = "f", .written_holds = "{HASH}{HASH}"},
        example{.name = "ReadmeLineOfItsOwn", .key = ">> hashes", .password = "one line", .variable = "one line",
                .written = "hashes", .written_holds = "{HASH}\n"},
        // README: using the hash
        example{.name = "ReadmeHtpasswdAdd", .key = "\"$(tarnwick \"$password\")\" >> users.htpasswd",
                .password = "it's a \"secret\" $HOME", .variable = "it's a \"secret\" $HOME",
                .files = {{"users.htpasswd", "bob:x\n"}}, .written = "users.htpasswd",
                .written_holds = "bob:x\nalice:{HASH}\n"},
        example{.name = "ReadmeHtpasswdReplace", .key = "sed -i", .password = "new one", .variable = "new one",
                .files = {{"users.htpasswd", "bob:x\nalice:$2a$10$old\ncarol:y\n"}}, .written = "users.htpasswd",
                .written_holds = "bob:x\nalice:{HASH}\ncarol:y\n"},
        example{.name = "ReadmeNginx", .key = "auth_basic_user_file", .how = kind::nginx, .password = "web pass",
                .variable = "web pass", .first = "\"$(tarnwick \"$password\")\" >> users.htpasswd"},
        example{.name = "ReadmeApache", .key = "AuthUserFile", .how = kind::apache, .password = "web pass",
                .variable = "web pass", .first = "\"$(tarnwick \"$password\")\" >> users.htpasswd"},
        example{.name = "ReadmePhp", .key = "password_verify(getenv", .password = utf8_password,
                .variable = utf8_password, .hash_given = true, .out = "bool(true)\n"},
        example{.name = "ReadmePython", .key = "bcrypt.checkpw(os.environb", .password = utf8_password,
                .variable = utf8_password, .hash_given = true, .out = "True\n"},
        example{.name = "ReadmeDovecot", .key = "doveadm pw -t", .password = "mail pass", .variable = "mail pass",
                .hash_given = true, .out = "{BLF-CRYPT}{HASH} (verified)\n", .written = "users",
                .written_holds = "alice:{BLF-CRYPT}{HASH}\n"},
        example{.name = "ReadmePgcrypto", .key = "crypt(:'password', hash)", .password = "db pass",
                .variable = "db pass", .hash_given = true, .postgres = true, .out = "t\n"},
        // README: exit status, security notes
        example{.name = "ReadmeFullDisk", .key = "> /dev/full", .how = kind::transcript},
        example{.name = "ReadmeReadKeepsBlanks", .key = "IFS= read -rs password", .shell = "bash",
                .password = "  blanks kept  ", .input = "  blanks kept  \n", .out = "{HASH}\n"},
        example{.name = "ReadmeFileAnyShell", .key = "password=$(cat ~/.secrets/db-password)",
                .password = "from a file", .files = {{".secrets/db-password", "from a file\n"}},
                .written = "db-password.hash", .written_holds = "{HASH}"},
        example{.name = "ReadmeFileKeepsCarriageReturn", .key = "password=$(cat ~/.secrets/db-password)",
                .password = "from a file\r", .files = {{".secrets/db-password", "from a file\r\n"}},
                .written = "db-password.hash", .written_holds = "{HASH}"},
        example{.name = "ReadmeFileBash",
                .script = "password=$(< ~/.secrets/db-password)\ntarnwick \"$password\" > db-password.hash",
                .inline_shown = "password=$(< ~/.secrets/db-password)", .shell = "bash", .password = "from a file",
                .files = {{".secrets/db-password", "from a file\n"}}, .written = "db-password.hash",
                .written_holds = "{HASH}"},
        // What README warns of: dash reads nothing that way, and hashes the empty password.
        example{.name = "ReadmeFileDashIsEmpty",
                .script = "password=$(< ~/.secrets/db-password)\ntarnwick \"$password\" > db-password.hash",
                .inline_shown = "password=$(< ~/.secrets/db-password)", .password = "",
                .files = {{".secrets/db-password", "from a file\n"}}, .written = "db-password.hash",
                .written_holds = "{HASH}"},
        // The manual page
        example{.name = "ManualHash", .where = page::manual, .key = "; echo", .how = kind::transcript,
                .password = "correct horse battery staple"},
        example{.name = "ManualLineOfItsOwn", .where = page::manual, .key = ">> hashes", .password = "one line",
                .variable = "one line", .written = "hashes", .written_holds = "{HASH}\n"},
        example{.name = "ManualHtpasswd", .where = page::manual, .key = "IFS= read -rs pw", .shell = "bash",
                .password = " typed, blanks and all ", .input = " typed, blanks and all \n", .written = ".htpasswd",
                .written_holds = "alice:{HASH}\n"},
        example{.name = "ManualPythonCheck", .where = page::manual, .key = "bcrypt.checkpw(sys.stdin",
                .password = utf8_password, .variable = utf8_password, .out = "match\n"},
        example{.name = "ManualTraceRelease", .where = page::manual, .key = "addr2line", .report = trace::release,
                .check_out =
                    [](const std::string& out) {
                        expect_resolved(out, reported_frames, std::regex(R"(\?\?:\?)"));
                    }},
        example{.name = "ManualTraceDebugFile", .where = page::manual, .key = "addr2line", .report = trace::packaged,
                .check_out =
                    [](const std::string& out) {
                        expect_resolved(out, reported_frames,
                                        std::regex(R"(\S+\.(cpp|hpp|h):[0-9]+( \(discriminator [0-9]+\))?)"));
                    }},
    };
    for (auto& e : script_cases()) {
        examples.push_back(e);
    }
    return examples;
}

std::vector<example> examples_that_run_the_package(bool run) {
    std::vector<example> chosen;
    std::ranges::copy_if(all_examples(), std::back_inserter(chosen),
                         [run](const example& e) { return runs_the_package(e) == run; });
    return chosen;
}

std::string example_name(const testing::TestParamInfo<example>& info) { return info.param.name; }

// Apart, so that only these wait for the package build (tests/docs/CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(Pages, Example, testing::ValuesIn(examples_that_run_the_package(false)), example_name);
INSTANTIATE_TEST_SUITE_P(PackagedPages, Example, testing::ValuesIn(examples_that_run_the_package(true)),
                         example_name);

// Every block of README and every example of the manual page is run above,
// or is one of the few that change this machine, named here with the test
// that stands for them.
TEST(Examples, EveryBlockIsRun) {
    std::set<std::string> readme_keys;
    std::set<std::string> manual_keys;
    for (const example& e : all_examples()) {
        if (!e.key.empty()) {
            (e.where == page::readme ? readme_keys : manual_keys).insert(e.key);
        }
        if (!e.first.empty()) {
            readme_keys.insert(e.first);
        }
    }
    // The run command configures build/release in the tree: the fresh-machine
    // check runs it. The package build installs on this machine: debian.build
    // and debian.autopkgtest build and install it. The test command is the
    // whole suite.
    for (const char* not_here : {"&& ./build/release/tarnwick", "dpkg -i", "bash tests/run.sh"}) {
        readme_keys.insert(not_here);
    }
    // The displays that show the command's own lines: the warning is checked
    // against the command's by the quoted texts' tests, the report's layout
    // is what the trace examples read.
    readme_keys.insert("blocked for 60 seconds");
    for (const char* lines : {"blocked for 60 seconds", "build-id"}) {
        manual_keys.insert(lines);
    }
    const auto expect_run = [](const std::vector<docs::block>& blocks, const std::set<std::string>& keys,
                               const char* where) {
        for (const docs::block& b : blocks) {
            const std::string text = docs::joined(b);
            EXPECT_TRUE(std::any_of(keys.begin(), keys.end(),
                                    [&](const std::string& key) { return text.find(key) != std::string::npos; }))
                << where << " shows a block that no test runs:\n" << text;
        }
    };
    expect_run(docs::readme_blocks(), readme_keys, "README.md");
    expect_run(docs::manual_blocks(), manual_keys, "the manual page");
}

}  // namespace
