// Servers a test starts for itself, listening on loopback or on a socket in a
// folder of its own, and stopped by their pid when the test is done, also
// when an assertion fails or the test throws.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace test {

// For a test run as root, hands `dir` to "nobody" and returns the step that,
// run in a child before exec, makes the child nobody; for any other user,
// changes nothing and returns a step that does nothing. Throws where there is
// no such user.
std::function<void()> unprivileged(const std::filesystem::path& dir);

class server {
public:
    struct options {
        std::string name;                 // for messages
        test::launch how;                 // its in_child runs before the log is opened
        std::filesystem::path log;        // both output streams go here
        int stop_signal = SIGTERM;
        std::function<bool()> ready;      // asked until it says yes
    };
    // Throws when the server ends before it is ready, or is not ready in 30 s;
    // it is stopped then, too.
    explicit server(options o);
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    // The stop signal, up to 10 s to go, then SIGKILL; reaped either way.
    ~server();

    pid_t pid() const { return child_.pid; }
    // What the server wrote, for failure messages.
    std::string log() const;

private:
    void stop();
    options options_;
    running child_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_loopback_port();

// Whether something takes connections at 127.0.0.1:`port`.
bool takes_connections(int port);

// A web server started on a free loopback port, with `options_for(port, log)`
// (its readiness is a connection taken at that port). The port may be taken
// between the look and the server's bind: three tries, each with its own log
// `log_stem-N`, before the last failure is thrown.
struct web_server {
    std::unique_ptr<server> running;
    int port;
};
web_server start_on_a_free_port(
    const std::function<server::options(int port, const std::filesystem::path& log)>& options_for,
    const std::filesystem::path& log_stem);

// How to start a web server that serves `dir`/docs (made here, with an
// index.html) on 127.0.0.1:`port`, its configuration and pid file in `dir`,
// as one process in the foreground and, run as root, as "nobody" (who must
// be able to read its files): `lines` go into the configuration after the
// document root, inside nginx's server block.
launch apache_httpd(const std::string& httpd, const std::filesystem::path& dir, int port, const std::string& lines);
launch nginx(const std::string& program, const std::filesystem::path& dir, int port, const std::string& lines);

// The newest of PostgreSQL's program folders, /usr/lib/postgresql/VERSION/bin,
// by version number (9.6 before 15 before 17); empty for none.
std::filesystem::path newest_postgres(const std::vector<std::filesystem::path>& bins);
// The newest installed; throws where there is none.
std::filesystem::path postgres_bin();

// A throwaway cluster of `bin`'s PostgreSQL in `dir`: SQL_ASCII (text holds
// any byte but NUL), trust for local connections, "postgres" its superuser
// and database, on a socket in `dir` and on no network address, run as a user
// other than root (PostgreSQL refuses root).
std::unique_ptr<server> start_postgres(const std::filesystem::path& dir, const std::filesystem::path& bin);

}  // namespace test
