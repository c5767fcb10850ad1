/*
 * Configures and starts web servers and PostgreSQL for tests, waits until they answer, and stops
 * them again. The web server builders write a site and a configuration into a folder and return a
 * launch; the server class runs such a launch with its output in a log file, polls its ready
 * callback, and holds the child until stop has reaped it. start_on_a_free_port joins a builder to
 * a port and retries. When the tests run as root, unprivileged hands the folder over and supplies
 * the step that changes user in the child.
 */
#include "tests/support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/proc.hpp"

namespace test {

namespace {

using namespace std::chrono_literals;

// Takes messages put together at run time. Outside this unnamed namespace a plain literal still
// picks the const char* overload of process.hpp; the text thrown has the same form.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A socket that closes itself.
class socket_fd {
public:
    // When this throws, the destructor does not run, so close is never given -1.
    socket_fd() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            fail("socket");
        }
    }
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    ~socket_fd() { close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::function<void()> unprivileged(const std::filesystem::path& dir) {
    if (geteuid() != 0) {
        return [] {};
    }
    const std::optional<account> user = nobody();
    if (!user) {
        throw std::runtime_error("no user \"nobody\" to run a server as");
    }
    // Changes the owner of the folder itself, not of what is already in it; files written earlier
    // must be readable by that user through their mode.
    if (chown(dir.c_str(), user->uid, user->gid) != 0) {
        fail("chown " + dir.string());
    }
    return [who = *user] {
        // The groups go before the user: once setuid has given up root, the process may no longer
        // change them. The account is captured by value, as this runs after unprivileged has
        // returned.
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) {
            _exit(126);
        }
    };
}

server::server(options o) : options_(std::move(o)) {
    test::launch how = options_.how;
    // No pipes: nobody would read them while the server runs, and a server that filled one would
    // block.
    how.capture_out = false;
    how.capture_err = false;
    how.in_child = [log = options_.log.string(), then = options_.how.in_child] {
        // The change of user comes before the open, so the log is created by the user the server
        // runs as, who must be able to write in its folder.
        if (then) {
            then();
        }
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(126);
        }
        // Ends with the test, should the test be killed before it can stop
        // it. Set after any change of user, which clears it; a server that
        // changes user itself would clear it too, so none is let do so.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            _exit(126);
        }
    };
    child_ = test::start(how);
    std::optional<int> status;
    // The child is looked at before ready is asked: with another process on the same port, ready
    // could say yes for a server that has already ended.
    const bool ready = wait_until(
        [&]() -> std::optional<bool> {
            if ((status = ended(child_))) {
                return false;
            }
            return options_.ready() ? std::optional<bool>(true) : std::nullopt;
        },
        30s, 20ms);
    // The child is already reaped, so finish only takes over the stored status. It has no captured
    // streams to show, hence the log in the message.
    if (status) {
        const std::string how_it_ended = finish(child_).describe();
        throw std::runtime_error(options_.name + " ended before it was ready (" + how_it_ended + "); its log:\n" +
                                 log());
    }
    if (!ready) {
        // Needed here because a constructor that throws does not run the destructor, and the child
        // would be left running.
        stop();
        throw std::runtime_error(options_.name + " was not ready in 30 s; its log:\n" + log());
    }
}

server::~server() { stop(); }

void server::stop() {
    // finish sets the pid to -1, so a second stop, or one after a start that failed, does nothing.
    if (child_.pid < 0) {
        return;
    }
    const pid_t pid = child_.pid;
    const auto gone = [this]() -> std::optional<bool> {
        return ended(child_) ? std::optional<bool>(true) : std::nullopt;
    };
    // Asked before the signal is sent: while the child is not reaped, its pid cannot pass to
    // another process, so kill cannot hit a stranger.
    if (!gone()) {
        if (kill(pid, options_.stop_signal) != 0) {
            std::fprintf(stderr, "%s (pid %d): kill: %s\n", options_.name.c_str(), pid, std::strerror(errno));
        }
        if (!wait_until(gone, 10s, 10ms)) {
            std::fprintf(stderr, "%s (pid %d) did not stop in 10 s: killed\n", options_.name.c_str(), pid);
            kill(pid, SIGKILL);
        }
    }
    // Takes the status that gone stored or, after SIGKILL, waits for the child to end.
    finish(child_);
}

std::string server::log() const { return test::read_file(options_.log); }

int free_loopback_port() {
    socket_fd s;
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket never
    // listens and closes on return, which leaves the port free for the server.
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        fail("a free port on 127.0.0.1");
    }
    return ntohs(a.sin_port);
}

bool takes_connections(int port) {
    socket_fd s;
    const sockaddr_in a = loopback(port);
    for (;;) {
        // A connect interrupted by a signal goes on in the background. Calling it again gives
        // EALREADY until it is settled and EISCONN once connected, so that counts as success; a
        // refused connection returns false.
        if (connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EISCONN) {
            return true;
        }
        if (errno != EINTR && errno != EALREADY) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

web_server start_on_a_free_port(
    const std::function<server::options(int port, const std::filesystem::path& log)>& options_for,
    const std::filesystem::path& log_stem) {
    for (int attempt = 1;; ++attempt) {
        const int port = free_loopback_port();
        // Called outside the try, so an exception from options_for passes straight to the caller.
        // A log_stem of "web" gives the logs "web-1", "web-2" and "web-3".
        server::options o = options_for(port, log_stem.string() + "-" + std::to_string(attempt));
        o.ready = [port] { return takes_connections(port); };
        try {
            // The server constructor throws when the server ends early or is not ready in time.
            // Either leads to another try on a new port, whatever the cause, so a wrong
            // configuration also fails three times before it is reported.
            return {std::make_unique<server>(std::move(o)), port};
        } catch (const std::runtime_error&) {
            if (attempt == 3) {
                throw;
            }
        }
    }
}

namespace {

// The site's folder, open to the user the server runs as, and its page.
void make_site(const std::filesystem::path& dir) {
    write_file(dir / "docs/index.html", "behind basic authentication\n", readable_by_all);
    std::filesystem::permissions(dir / "docs", open_to_all);
}

}  // namespace

launch apache_httpd(const std::string& httpd, const std::filesystem::path& dir, int port, const std::string& lines) {
    make_site(dir);
    const std::string d = dir.string();
    // The pid file and runtime folder lie in `dir`, where the server's user can write and where
    // parallel servers do not meet. Errors go to standard error and so into the server's log.
    std::string conf = "ServerRoot \"" + d + "\"\nListen 127.0.0.1:" + std::to_string(port) +
                       "\nServerName 127.0.0.1\nPidFile \"" + d + "/httpd.pid\"\nDefaultRuntimeDir \"" + d +
                       "\"\nErrorLog /dev/stderr\nLogLevel warn\n";
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic"}) {
        // "mpm_event" becomes mpm_event_module, loaded from mod_mpm_event.so.
        conf += "LoadModule " + std::string(module) + "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
    }
    conf += "DocumentRoot \"" + d + "/docs\"\n" + lines;
    write_file(dir / "httpd.conf", conf, readable_by_all);
    // -X: one process, in the foreground, the one whose pid we hold. Run as
    // root, it would serve as another user: it is started as that user
    // instead, so that it ends should the test be killed.
    return {.path = httpd, .argv = {httpd, "-X", "-f", d + "/httpd.conf"}, .in_child = unprivileged(dir)};
}

launch nginx(const std::string& program, const std::filesystem::path& dir, int port, const std::string& lines) {
    make_site(dir);
    const std::string d = dir.string();
    // With both off, nginx neither detaches nor forks workers, so the pid that the server class
    // holds is the whole server.
    std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log stderr warn;\n"
                       "events { worker_connections 64; }\nhttp {\n    access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        // Each kind of temporary file gets a folder in `dir`, as the built-in places may not be
        // writable for the server's user.
        conf += "    " + std::string(temp) + "_temp_path " + d + "/" + temp + ";\n";
    }
    conf += "    server {\n        listen 127.0.0.1:" + std::to_string(port) + ";\n        root " + d + "/docs;\n" +
            lines + "    }\n}\n";
    write_file(dir / "nginx.conf", conf, readable_by_all);
    // -e: the log it opens before it reads the configuration. As Apache, it
    // runs as another user than root.
    return {.path = program, .argv = {program, "-e", "stderr", "-p", d, "-c", d + "/nginx.conf"},
            .in_child = unprivileged(dir)};
}

namespace {

// "15" is {15}, "9.6" {9, 6}; nullopt for a name that is no version.
std::optional<std::vector<int>> version_of(const std::string& name) {
    std::vector<int> parts;
    // The bound is <= so that an empty part at the end is seen and refused: "9." reaches at == 2
    // with dot == 2. For "9.6", the parts are read at 0 and 2, and at == 4 ends the loop.
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t dot = std::min(name.find('.', at), name.size());
        int part = 0;
        const auto [end, error] = std::from_chars(name.data() + at, name.data() + dot, part);
        // Refuses a part that is empty, does not fit an int, or is followed by something other
        // than a dot, as in "15beta".
        if (error != std::errc() || end != name.data() + dot || dot == at) {
            return std::nullopt;
        }
        parts.push_back(part);
        at = dot + 1;
    }
    return parts;
}

}  // namespace

std::filesystem::path newest_postgres(const std::vector<std::filesystem::path>& bins) {
    std::optional<std::pair<std::vector<int>, std::filesystem::path>> newest;
    for (const std::filesystem::path& bin : bins) {
        // The version is the name of the folder above bin: "15" for /usr/lib/postgresql/15/bin.
        const std::optional<std::vector<int>> version = version_of(bin.parent_path().filename().string());
        // Vectors compare number by number, so {9, 6} comes before {15}; as text, "9.6" would come
        // after "15". Of equal versions the first stays.
        if (version && (!newest || *version > newest->first)) {
            newest.emplace(*version, bin);
        }
    }
    return newest ? newest->second : std::filesystem::path();
}

std::filesystem::path postgres_bin() {
    // Debian keeps each major version's programs in a folder of its own.
    std::vector<std::filesystem::path> bins;
    std::error_code none;
    // With the error code given, a missing folder yields an empty range instead of an exception,
    // and the message below is thrown.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", none)) {
        // A version folder without the server program itself is passed over.
        if (std::filesystem::exists(entry.path() / "bin/postgres")) {
            bins.push_back(entry.path() / "bin");
        }
    }
    std::filesystem::path newest = newest_postgres(bins);
    if (newest.empty()) {
        throw std::runtime_error("not installed: the Debian package postgresql (tests/run.sh installs it)");
    }
    return newest;
}

std::unique_ptr<server> start_postgres(const std::filesystem::path& dir, const std::filesystem::path& bin) {
    // One step for both programs: PostgreSQL insists that the data folder belongs to the user it
    // runs as, so initdb and postgres must run as the same one.
    const std::function<void()> become = unprivileged(dir);
    const std::string data = (dir / "data").string();
    const std::string initdb = (bin / "initdb").string();
    const outcome made = run({.path = initdb,
                              .argv = {initdb, "-D", data, "-A", "trust", "-U", "postgres", "-E", "SQL_ASCII",
                                       "--locale=C", "--no-sync"},
                              .in_child = become});
    if (!made.exited_with(0)) {
        throw std::runtime_error("initdb failed: " + made.describe());
    }
    const std::string postgres = (bin / "postgres").string();
    const std::string isready = (bin / "pg_isready").string();
    const std::string socket_dir = dir.string();
    // The empty listen_addresses turns TCP off, and -k puts the socket in `dir`. SIGINT ends open
    // sessions, where SIGTERM would wait for clients to leave. fsync is off because the cluster
    // need not survive a crash.
    return std::make_unique<server>(server::options{
        .name = "PostgreSQL",
        .how = {.path = postgres,
                .argv = {postgres, "-D", data, "-k", socket_dir, "-c", "listen_addresses=", "-c", "fsync=off"},
                .in_child = become},
        .log = dir / "server.log",
        .stop_signal = SIGINT,  // the fast shutdown
        .ready = [isready, socket_dir] {
            // pg_isready exits 0 only once the server accepts connections, not while it is still
            // starting. A host that begins with a slash is taken as the socket's folder, so `dir`
            // must be an absolute path.
            return run({.path = isready, .argv = {isready, "-q", "-h", socket_dir, "-d", "postgres"}}).exited_with(0);
        }});
}

}  // namespace test
