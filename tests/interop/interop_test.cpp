// The verifiers that tarnwick's hashes are stored for, each asked about the
// whole corpus the command hashed: every case must come out as README's
// compatibility table says, and a case a verifier cannot be given is named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "tests/interop/corpus.hpp"
#include "tests/interop/rule.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using interop::hashed;

// Asks each installed verifier about the hashed corpus and compares its verdicts with the
// expectations set in the TEST bodies. queries_for turns the corpus into a list of queries, a
// checker puts them to one verifier and returns an answer for each in the same order, and
// expect_documented pairs the two lists by index. Checkers reach a verifier through a script in
// its language, a command run once a query, a web server's basic authentication or SQL. The group
// settles one question: whether a $2a$ hash of a password that meets the rule is expected to be
// accepted.
enum class group { crypt_blowfish, published };

// What is expected of one verifier. family decides the $2a$ queries alone; takes_2b and takes_2y
// decide the relabelled ones, whatever the password.
struct verifier {
    std::string name;
    std::string version;  // the Debian package and its version, or the npm one
    group family;
    bool takes_2b;
    bool takes_2y;
    // Whether the way the test hands it a password carries those bytes as
    // they are; nullptr for every password.
    bool (*carries)(std::string_view) = nullptr;
};

// item points into the corpus vector, so that vector must outlive the queries and must not grow or
// be reordered meanwhile. expect_documented keeps it as a const local for as long as it uses them.
struct query {
    const hashed* item;
    char label;        // 'a' as made, or 'b' or 'y' put in its place
    std::string hash;  // with that label
    const std::string& password() const { return item->what.password; }
};

// rejected is a plain no and refused is an error; both count as not accepted, and they are kept
// apart so that the summary can show the errors. not_given means that the password could not be
// handed over, which passes only where the verifier's carries foresees it.
enum class verdict { accepted, rejected, refused, not_given };
struct answer {
    verdict is;
    std::string why;  // for refused and not_given
};

using checker = std::function<std::vector<answer>(const std::vector<query>&)>;

// A relabelled hash of these too, whether or not they meet the rule.
const std::set<std::string> label_samples = {"ascii 8 bytes", "utf8 two-byte", "rule ff ff a3", "rule 0xff x72"};

// Each hash is asked about as made. A rule case is asked again as $2b$, and a case in
// label_samples as both $2b$ and $2y$: "ascii 8 bytes" gives three queries, a rule case outside
// that set two, and another ASCII case one.
std::vector<query> queries_for(const std::vector<hashed>& corpus) {
    std::vector<query> all;
    const auto relabelled = [](const hashed& h, char label) {
        std::string hash = h.hash;
        // Index 2 is the letter in "$2a$". Cost, salt and digest stay as the command made them, so
        // a changed verdict can come from the label alone.
        hash[2] = label;
        return query{.item = &h, .label = label, .hash = hash};
    };
    for (const hashed& h : corpus) {
        all.push_back({.item = &h, .label = 'a', .hash = h.hash});
        const bool sample = label_samples.contains(h.what.name);
        if (sample || h.what.of == interop::kind::rule) {
            all.push_back(relabelled(h, 'b'));
        }
        if (sample) {
            all.push_back(relabelled(h, 'y'));
        }
    }
    return all;
}

// What README says of this verifier and this hash.
bool documented_as_accepted(const verifier& v, const query& q) {
    switch (q.label) {
    case 'b':
        return v.takes_2b;
    case 'y':
        return v.takes_2y;
    default:
        // For $2a$, the published group is expected to accept every password, and crypt_blowfish
        // every one except those that meet the rule.
        return v.family == group::published || !interop::meets_rule(q.password());
    }
}

// Reads one answer a line: "1", "0", "! reason" or "- reason". Any other line throws, a blank one
// included, so stray output from a verifier cannot pass for a verdict.
std::vector<answer> parse_answers(const std::string& out, std::size_t count, const std::string& who) {
    std::vector<answer> all;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        // The last line may lack its newline. at then ends up one past out.size(), which ends the
        // loop.
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line == "1") {
            all.push_back({verdict::accepted, ""});
        } else if (line == "0") {
            all.push_back({verdict::rejected, ""});
        } else if (line.starts_with("! ")) {
            all.push_back({verdict::refused, line.substr(2)});
        } else if (line.starts_with("- ")) {
            all.push_back({verdict::not_given, line.substr(2)});
        } else {
            throw std::runtime_error(who + " printed \"" + test::printable(line) + "\"");
        }
    }
    // Answers carry no name of their query, only their position. One lost or extra line would pair
    // all later answers with the wrong password, so a differing count is an error.
    if (all.size() != count) {
        throw std::runtime_error(who + " answered " + std::to_string(all.size()) + " of " + std::to_string(count) +
                                 " queries:\n" + out);
    }
    return all;
}

using test::open_to_all;
using test::readable_by_all;

using environment = std::vector<std::pair<std::string, std::string>>;

// Runs `argv` (its program first) with standard input from `input` and the
// variables `env` added.
test::outcome run_fed(const std::vector<std::string>& argv, const fs::path& input, const environment& env = {}) {
    // The lambda refers to input and env by reference, which holds because test::run returns the
    // finished outcome before they go out of scope.
    return test::run({.path = argv.front(),
                      .argv = argv,
                      .in_child =
                          [&] {
                              // O_CLOEXEC closes fd itself when the program starts. The copy that
                              // dup2 puts on standard input does not inherit the flag, so the
                              // program gets its input and no spare descriptor.
                              const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
                              if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
                                  // _exit and not exit: the child must not run the parent's exit
                                  // handlers or flush its copy of the parent's buffered output.
                                  // The caller sees 126 as a failed run.
                                  _exit(126);
                              }
                              for (const auto& [name, value] : env) {
                                  // The last argument makes the value replace an inherited one of
                                  // the same name.
                                  setenv(name.c_str(), value.c_str(), 1);
                              }
                          },
                      .capture_out = true,
                      .capture_err = true});
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// An installed Debian package and its version.
std::string debian_version(const std::string& package) {
    const test::outcome o = test::run(
        {.path = "/usr/bin/dpkg-query", .argv = {"dpkg-query", "-W", "-f=${Package} ${Version}", package}, .in_child = {}});
    // The result is only printed in the summary, so a failed lookup becomes part of the text and
    // does not stop the test.
    return o.exited_with(0) ? o.out : package + " (version unknown: " + first_line(o.err) + ")";
}
// The same for the package that holds `file`.
std::string package_of(const fs::path& file) {
    std::error_code ignored;
    // dpkg knows the paths that packages ship. A command in /usr/bin may be a link made by
    // update-alternatives, which belongs to no package, so links are resolved first.
    const fs::path real = fs::canonical(file, ignored);
    const test::outcome o =
        test::run({.path = "/usr/bin/dpkg-query", .argv = {"dpkg-query", "-S", real.string()}, .in_child = {}});
    const std::string line = first_line(o.out);
    // A colon and a space, not a colon alone, because the package name may carry its architecture:
    // "libx:amd64: /usr/lib/x" is cut to "libx:amd64" here and to "libx" at the end.
    const std::size_t colon = line.find(": ");
    if (!o.exited_with(0) || colon == std::string::npos) {
        return file.string() + " (no Debian package)";
    }
    std::string package = line.substr(0, colon);
    return debian_version(package.substr(0, package.find(':')));
}

// The program CMake found, or a failure that names the package to install.
std::string installed(const std::string& found, const std::string& package) {
    // CMake's find_program leaves a value ending in -NOTFOUND when it finds nothing. access covers
    // a program that has been removed or changed since the build was configured.
    if (found.empty() || found.ends_with("-NOTFOUND") || access(found.c_str(), X_OK) != 0) {
        throw std::runtime_error("not installed: the Debian package " + package + " (tests/run.sh installs it)");
    }
    return found;
}

std::string script(const std::string& name) { return std::string(INTEROP_SCRIPTS) + "/" + name; }

// One line a query, in the order of the queries, as the answers are matched by position. The
// password goes as hex because it may itself hold spaces, line breaks or bytes that are not text.
std::string feed_lines(const std::vector<query>& queries) {
    std::string text;
    for (const query& q : queries) {
        text += q.hash + " " + interop::hex(q.password()) + "\n";
    }
    return text;
}

// A verifier reached through a small script of its own language (in
// verifiers/), which reads "HASH HEX" lines and prints a verdict a line.
checker through_script(std::vector<std::string> command, environment env = {}) {
    return [command = std::move(command), env = std::move(env)](const std::vector<query>& queries) {
        test::scratch_dir dir;
        const fs::path input = dir.path() / "queries";
        test::write_file(input, feed_lines(queries));
        const test::outcome o = run_fed(command, input, env);
        if (!o.exited_with(0)) {
            throw std::runtime_error(command.back() + " failed: " + o.describe());
        }
        return parse_answers(o.out, queries.size(), command.back());
    };
}

// One run of a command-line verifier a query, with the password written to
// `password_file` first; `verdict_of` reads its outcome.
std::vector<answer> one_run_each(const std::vector<query>& queries, const fs::path& password_file,
                                 const std::function<std::vector<std::string>(const query&, std::size_t)>& command,
                                 const std::function<std::string(const query&)>& input,
                                 const std::function<answer(const test::outcome&)>& verdict_of) {
    std::vector<answer> all;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        test::write_file(password_file, input(queries[i]));
        all.push_back(verdict_of(run_fed(command(queries[i], i), password_file)));
    }
    return all;
}

// The outcome and what it printed, in one line for a summary.
answer refused_by(const test::outcome& o) { return {verdict::refused, first_line(o.describe())}; }

checker htpasswd_check(const std::string& htpasswd) {
    return [htpasswd](const std::vector<query>& queries) {
        test::scratch_dir dir;
        std::string users;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            users += "q" + std::to_string(i) + ":" + queries[i].hash + "\n";
        }
        test::write_file(dir.path() / "users", users);
        // -i reads the password from standard input, and takes one line
        // ending off it: with one added, every byte arrives.
        return one_run_each(
            queries, dir.path() / "password",
            [&](const query&, std::size_t i) {
                return std::vector<std::string>{htpasswd, "-v", "-i", (dir.path() / "users").string(),
                                                "q" + std::to_string(i)};
            },
            [](const query& q) { return q.password() + "\n"; },
            [](const test::outcome& o) {
                if (o.exited_with(0)) {
                    return answer{verdict::accepted, ""};
                }
                return o.exited_with(3) ? answer{verdict::rejected, ""} : refused_by(o);
            });
    };
}

// doveadm takes settings from a file of our own, so that it reads no system
// configuration and writes nothing outside the scratch folder.
std::string dovecot_settings(const fs::path& dir, const std::string& dovecot) {
    const test::outcome v = test::run({.path = dovecot, .argv = {dovecot, "--version"}, .in_child = {}});
    std::smatch m;
    // m holds iterators into this string, so it must live as long as m is used.
    const std::string version = v.out;
    std::string text;
    // The versions are compared as pairs of numbers: (2, 10) is later than (2, 4), which a
    // comparison of text would get wrong. When the output holds no version, m is not read and the
    // two lines are left out.
    if (std::regex_search(version, m, std::regex(R"(^(\d+)\.(\d+))")) &&
        std::make_pair(std::stoi(m[1]), std::stoi(m[2])) >= std::make_pair(2, 4)) {
        // From 2.4 on, Dovecot wants its configuration version as the first setting in the file,
        // so these lines go before base_dir. Earlier releases do not know the settings. For 2.4
        // both values are written as "2.4.0".
        text += "dovecot_config_version = " + m[1].str() + "." + m[2].str() + ".0\n";
        text += "dovecot_storage_version = " + m[1].str() + "." + m[2].str() + ".0\n";
    }
    return text + "base_dir = " + dir.string() + "\nlog_path = /dev/stderr\n";
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

checker doveadm_check(const std::string& doveadm, const std::string& dovecot) {
    return [doveadm, dovecot](const std::vector<query>& queries) {
        test::scratch_dir dir;
        const fs::path settings = dir.path() / "dovecot.conf";
        test::write_file(settings, dovecot_settings(dir.path(), dovecot));
        // doveadm reads the password as a line from standard input and stops
        // at a CR or LF; those few go on its command line instead.
        return one_run_each(
            queries, dir.path() / "password",
            [&](const query& q, std::size_t) {
                std::vector<std::string> argv{doveadm, "-c", settings.string(), "pw", "-t", "{BLF-CRYPT}" + q.hash};
                if (has_line_break(q.password())) {
                    argv.insert(argv.end(), {"-p", q.password()});
                }
                return argv;
            },
            [](const query& q) { return has_line_break(q.password()) ? std::string() : q.password() + "\n"; },
            [](const test::outcome& o) {
                if (o.exited_with(0) && o.out.find("(verified)") != std::string::npos) {
                    return answer{verdict::accepted, ""};
                }
                if (!o.exited_with(0) && o.err.find("Password mismatch") != std::string::npos) {
                    return answer{verdict::rejected, ""};
                }
                return refused_by(o);
            });
    };
}

// A web server that asks for HTTP basic authentication against a file of
// "q<index>:<hash>" lines, on 127.0.0.1 at a port given.
struct web_server {
    std::string name;
    // Writes its configuration into the folder and returns how to start it.
    std::function<test::launch(const fs::path& dir, int port)> configure;
};

checker through_web_server(web_server web) {
    return [web = std::move(web)](const std::vector<query>& queries) {
        test::scratch_dir dir;
        // A server run as another user reads its files too.
        fs::permissions(dir.path(), open_to_all);
        std::string users;
        std::string asked;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            users += "q" + std::to_string(i) + ":" + queries[i].hash + "\n";
            asked += "q" + std::to_string(i) + " " + interop::hex(queries[i].password()) + "\n";
        }
        test::write_file(dir.path() / "users", users, readable_by_all);
        test::write_file(dir.path() / "asked", asked);

        auto [running, port] = test::start_on_a_free_port(
            [&](int port, const std::filesystem::path& log) {
                return test::server::options{
                    .name = web.name, .how = web.configure(dir.path(), port), .log = log, .stop_signal = SIGTERM, .ready = {}};
            },
            dir.path() / "log");
        const test::outcome o =
            run_fed({"/usr/bin/python3", "-I", script("http_basic.py"), std::to_string(port)}, dir.path() / "asked");
        if (!o.exited_with(0)) {
            throw std::runtime_error("http_basic.py failed: " + o.describe() + "\n" + web.name + "'s log:\n" +
                                     running->log());
        }
        return parse_answers(o.out, queries.size(), web.name);
    };
}

web_server apache(const std::string& httpd) {
    return {"Apache httpd", [httpd](const fs::path& dir, int port) {
                const std::string d = dir.string();
                return test::apache_httpd(httpd, dir, port,
                                          "<Directory \"" + d + "/docs\">\n    AuthType Basic\n    AuthName interop\n"
                                          "    AuthBasicProvider file\n    AuthUserFile \"" + d +
                                              "/users\"\n    Require valid-user\n</Directory>\n");
            }};
}

web_server nginx(const std::string& program) {
    return {"nginx", [program](const fs::path& dir, int port) {
                return test::nginx(program, dir, port,
                                   "        location / {\n            auth_basic interop;\n"
                                   "            auth_basic_user_file " + dir.string() + "/users;\n        }\n");
            }};
}

// pgcrypto's crypt() in a throwaway cluster, whose SQL_ASCII text holds any
// byte but NUL; the passwords travel as hex.
checker pgcrypto_check() {
    return [](const std::vector<query>& queries) {
        const fs::path bin = test::postgres_bin();
        test::scratch_dir dir;
        const std::unique_ptr<test::server> server = test::start_postgres(dir.path(), bin);
        const std::string socket_dir = dir.path().string();
        std::string sql = R"(\set ON_ERROR_STOP 1
CREATE EXTENSION pgcrypto;
CREATE FUNCTION verdict(password bytea, hash text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    RETURN CASE WHEN crypt(convert_from(password, 'SQL_ASCII'), hash) = hash THEN '1' ELSE '0' END;
EXCEPTION WHEN others THEN
    RETURN '! ' || SQLERRM;
END $$;
)";
        for (const query& q : queries) {
            sql += "SELECT verdict(decode('" + interop::hex(q.password()) + "', 'hex'), '" + q.hash + "');\n";
        }
        const fs::path input = dir.path() / "queries.sql";
        test::write_file(input, sql);
        const std::string psql = (bin / "psql").string();
        const test::outcome o = run_fed(
            {psql, "-X", "-q", "-A", "-t", "-h", socket_dir, "-U", "postgres", "-d", "postgres", "-f", "-"}, input);
        if (!o.exited_with(0)) {
            throw std::runtime_error("psql failed: " + o.describe() + "\nthe server's log:\n" + server->log());
        }
        return parse_answers(o.out, queries.size(), "psql");
    };
}

// Asks `v` through `check` about every query of the corpus, expects what
// README documents, and prints what came out.
void expect_documented(const verifier& v, const checker& check) {
    // The file comes from the Corpus test, which must have run before; read_hashed throws when it
    // is missing. The assertions below return from this function when they fail, and then no
    // summary is printed.
    const std::vector<hashed> corpus = interop::read_hashed(INTEROP_CORPUS);
    ASSERT_FALSE(corpus.empty());
    const std::vector<query> queries = queries_for(corpus);
    const std::vector<answer> answers = check(queries);
    ASSERT_EQ(answers.size(), queries.size());

    // Per label: asked, accepted; and each reason for a refusal.
    std::map<char, std::pair<int, int>> counts;
    std::map<std::string, int> refusals;
    std::map<std::string, int> kinds;
    std::vector<std::string> not_given;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const query& q = queries[i];
        const answer& a = answers[i];
        const std::string what = q.item->what.name + " \"" + test::printable(q.password()) + "\" as " + q.hash;
        // The way to the verifier would alter these bytes, so a verdict would be about another
        // password and counts as a failure: the answer must be not_given. The case is named once,
        // under 'a', since its relabelled queries hold the same password, and it stays out of the
        // counts.
        if (v.carries != nullptr && !v.carries(q.password())) {
            EXPECT_EQ(a.is, verdict::not_given) << "the way to " << v.name << " was to be unable to carry " << what;
            if (q.label == 'a') {
                not_given.push_back(q.item->what.name + " (" + a.why + ")");
            }
            continue;
        }
        // The opposite case: an answer of not_given that carries did not foresee. It fails, so
        // that a script cannot quietly leave out passwords.
        ASSERT_NE(a.is, verdict::not_given) << v.name << " could not be given " << what << ": " << a.why;
        const bool expected = documented_as_accepted(v, q);
        // A refusal counts as not accepted here, so an error meets the expectation as well as a
        // plain no does. Which of the two it was appears only in the printed summary.
        EXPECT_EQ(a.is == verdict::accepted, expected)
            << v.name << (expected ? " rejects " : " accepts ") << what << (a.why.empty() ? "" : ": " + a.why);
        // The first use of a label creates an entry of zeros, and the binding refers to the map's
        // own entry, so the two increments are kept.
        auto& [asked, accepted] = counts[q.label];
        ++asked;
        accepted += a.is == verdict::accepted ? 1 : 0;
        if (a.is == verdict::refused) {
            // Label and reason together are the key, so equal errors are counted on one line and
            // the same error for $2b$ and $2y$ on two.
            ++refusals["$2" + std::string(1, q.label) + "$: " + a.why];
        }
        // Counted under 'a' alone, so a case that is asked under three labels still counts once.
        if (q.label == 'a') {
            ++kinds[std::string(interop::name_of(q.item->what.of))];
        }
    }

    std::printf("%s, %s, %s group\n", v.name.c_str(), v.version.c_str(),
                v.family == group::crypt_blowfish ? "crypt_blowfish" : "published bcrypt");
    for (const auto& [label, n] : counts) {
        // The last number is everything that was not accepted, plain rejections and errors
        // together: 10 asked with 7 accepted prints 3, however many of those 3 are also listed as
        // refused.
        std::printf("  $2%c$: %d asked, %d accepted, %d not\n", label, n.first, n.second, n.first - n.second);
    }
    for (const auto& [kind, n] : kinds) {
        std::printf("  %s: %d given\n", kind.c_str(), n);
    }
    for (const auto& [why, n] : refusals) {
        std::printf("  refused %d times with an error: %s\n", n, why.c_str());
    }
    if (not_given.empty()) {
        std::printf("  not given: none\n");
    } else {
        std::printf("  not given (%zu):\n", not_given.size());
        for (const std::string& name : not_given) {
            std::printf("    %s\n", name.c_str());
        }
    }
}

// -I runs Python in isolated mode, without PYTHON* variables or the user's own packages, so that
// the bcrypt module tested is the system's.
TEST(Interop, Python3Bcrypt) {
    expect_documented({.name = "python3-bcrypt checkpw", .version = debian_version("python3-bcrypt"),
                       .family = group::published, .takes_2b = true, .takes_2y = true},
                      through_script({"/usr/bin/python3", "-I", script("check.py")}));
}

// -n keeps PHP from reading a php.ini, so local settings cannot affect the outcome.
TEST(Interop, PhpPasswordVerify) {
    const std::string php = installed(PHP_PROGRAM, "php-cli");
    expect_documented({.name = "PHP password_verify", .version = package_of(php), .family = group::crypt_blowfish,
                       .takes_2b = true, .takes_2y = true},
                      through_script({php, "-n", script("check.php")}));
}

// With both flags false, each relabelled hash must fail to be accepted, be it with an error or a
// plain no, even when the password is the right one.
TEST(Interop, PerlCryptEksblowfish) {
    const std::string perl = installed(PERL_PROGRAM, "perl");
    expect_documented({.name = "Perl Crypt::Eksblowfish::Bcrypt", .version = debian_version("libcrypt-eksblowfish-perl"),
                       .family = group::published, .takes_2b = false, .takes_2y = false},
                      through_script({perl, script("check.pl")}));
}

// Being in the crypt_blowfish group, it must turn down the $2a$ hash of a password that meets the
// rule, yet accept that hash once it is relabelled $2b$.
TEST(Interop, RubyBcrypt) {
    const std::string ruby = installed(RUBY_PROGRAM, "ruby-bcrypt");
    expect_documented({.name = "Ruby bcrypt", .version = debian_version("ruby-bcrypt"), .family = group::crypt_blowfish,
                       .takes_2b = true, .takes_2y = true},
                      through_script({ruby, script("check.rb")}));
}

// The npm packages that package-lock.json pins, installed once into the
// build tree; why not, where the registry cannot be used from here: out of
// reach, or its certificate refused, as npm's error code says.
std::optional<std::string> npm_unreachable() {
    const std::string npm = installed(NPM_PROGRAM, "npm");
    const test::outcome fetched = test::run({.path = "/bin/sh",
                                             .argv = {"sh", script("npm-ci.sh"), npm, INTEROP_SOURCE_DIR, INTEROP_NPM_DIR},
                                             .in_child = {}});
    if (fetched.exited_with(75)) {
        const std::string code = first_line(fetched.out);
        return (code.find("CERT") != std::string::npos ? "npm refused the registry's certificate"
                                                       : "the npm registry is out of reach here") +
               std::string(" (npm's error ") + code + "): " + fetched.err;
    }
    if (!fetched.exited_with(0)) {
        throw std::runtime_error("npm ci failed: " + fetched.describe());
    }
    return std::nullopt;
}

// The version of an npm package as installed, for the summary.
std::string npm_version(const std::string& module) {
    // Reads what npm_unreachable() installs, so it must be called after that has returned no
    // error.
    const std::string package =
        test::read_file(fs::path(INTEROP_NPM_DIR) / "node_modules" / module / "package.json");
    std::smatch m;
    if (!std::regex_search(package, m, std::regex(R"re("version"\s*:\s*"([^"]+)")re"))) {
        throw std::runtime_error("no version in the package.json of " + module);
    }
    return module + " " + m[1].str() + " (npm)";
}

checker through_node(const std::string& node, const std::string& name) {
    // NODE_PATH lets require() find the packages in the build tree wherever the script itself
    // lies.
    return through_script({node, script(name)}, {{"NODE_PATH", std::string(INTEROP_NPM_DIR) + "/node_modules"}});
}

TEST(Interop, NodeBcryptjs) {
    const std::string node = installed(NODE_PROGRAM, "nodejs");
    if (const std::optional<std::string> why = npm_unreachable()) {
        GTEST_SKIP() << "bcryptjs could not be fetched: " << *why;
    }
    expect_documented({.name = "Node bcryptjs compareSync", .version = npm_version("bcryptjs"),
                       .family = group::published, .takes_2b = true, .takes_2y = true,
                       .carries = interop::valid_utf8},
                      through_node(node, "check.js"));
}

// The native module: a Buffer carries every password. It takes "$2b$" as
// "$2a$" and no "$2y$" hash matches, without an error.
TEST(Interop, NodeBcryptNative) {
    const std::string node = installed(NODE_PROGRAM, "nodejs");
    if (const std::optional<std::string> why = npm_unreachable()) {
        GTEST_SKIP() << "bcrypt could not be fetched: " << *why;
    }
    expect_documented({.name = "Node bcrypt compareSync", .version = npm_version("bcrypt"),
                       .family = group::published, .takes_2b = true, .takes_2y = false},
                      through_node(node, "check-bcrypt.js"));
}

// jBCrypt as Debian packages it, run by the JRE's source launcher: no class
// to compile first, and none left behind.
TEST(Interop, JavaJbcrypt) {
    const std::string java = installed(JAVA_PROGRAM, "default-jre-headless");
    const char* const jar = "/usr/share/java/jbcrypt.jar";
    // The jar gets a check of its own because installed() asks for execute permission, which a jar
    // does not normally have.
    if (access(jar, R_OK) != 0) {
        FAIL() << "not installed: the Debian package libjbcrypt-java (tests/run.sh installs it)";
    }
    // The summary names both the library's package and the one that holds the java program, since
    // the result comes from the two together.
    expect_documented({.name = "Java jBCrypt checkpw",
                       .version = debian_version("libjbcrypt-java") + ", on " + package_of(java),
                       .family = group::published, .takes_2b = false, .takes_2y = false,
                       .carries = interop::valid_utf8},
                      through_script({java, "-cp", jar, script("Check.java")}));
}

TEST(Interop, HtpasswdVerify) {
    const std::string htpasswd = installed(HTPASSWD_PROGRAM, "apache2-utils");
    expect_documented({.name = "htpasswd -v", .version = package_of(htpasswd), .family = group::crypt_blowfish,
                       .takes_2b = true, .takes_2y = true},
                      htpasswd_check(htpasswd));
}

TEST(Interop, ApacheBasicAuth) {
    const std::string httpd = installed(APACHE_PROGRAM, "apache2-bin");
    // The version is looked up from the program's path, so the summary names the package of the
    // binary that is run and not an assumed one.
    expect_documented({.name = "Apache httpd mod_auth_basic", .version = package_of(httpd),
                       .family = group::crypt_blowfish, .takes_2b = true, .takes_2y = true},
                      through_web_server(apache(httpd)));
}

TEST(Interop, NginxBasicAuth) {
    const std::string program = installed(NGINX_PROGRAM, "nginx");
    expect_documented({.name = "nginx auth_basic_user_file", .version = package_of(program),
                       .family = group::crypt_blowfish, .takes_2b = true, .takes_2y = true},
                      through_web_server(nginx(program)));
}

TEST(Interop, PostgresPgcrypto) {
    expect_documented({.name = "PostgreSQL pgcrypto crypt()", .version = package_of(test::postgres_bin() / "postgres"),
                       .family = group::published, .takes_2b = false, .takes_2y = false},
                      pgcrypto_check());
}

// The PostgreSQL the servers' set-up picks: the newest by version number,
// not the last of the folders' names sorted as text.
TEST(Servers, NewestPostgresIsPickedByVersionNumber) {
    const auto bin = [](const std::string& version) { return fs::path("/usr/lib/postgresql") / version / "bin"; };
    const std::vector<std::pair<std::vector<fs::path>, fs::path>> cases = {
        {{bin("9.6"), bin("17"), bin("15")}, bin("17")},
        {{bin("15"), bin("9")}, bin("15")},
        {{bin("9.6"), bin("9.10")}, bin("9.10")},
        {{bin("main"), bin("13")}, bin("13")},
        {{}, fs::path()},
    };
    for (const auto& [bins, newest] : cases) {
        EXPECT_EQ(test::newest_postgres(bins), newest);
    }
}

TEST(Interop, DovecotDoveadm) {
    const std::string doveadm = installed(DOVEADM_PROGRAM, "dovecot-core");
    // The dovecot program checks no password: it is only asked for its version, which decides the
    // settings that doveadm is given.
    const std::string dovecot = installed(DOVECOT_PROGRAM, "dovecot-core");
    expect_documented({.name = "Dovecot doveadm pw -t", .version = package_of(doveadm), .family = group::crypt_blowfish,
                       .takes_2b = true, .takes_2y = true},
                      doveadm_check(doveadm, dovecot));
}

}  // namespace
