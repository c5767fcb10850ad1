// scripts/need-packages, with the package system's real locks held by this
// test as another apt or dpkg holds them: it waits and then installs, or
// gives up with a message past its timeout. The package it installs is a
// small one that nothing here needs, removed again at the end; a test holds
// the locks for some seconds only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char* const package = "hello";
const char* const dpkg_frontend = "/var/lib/dpkg/lock-frontend";
const char* const dpkg_database = "/var/lib/dpkg/lock";
const char* const apt_lists = "/var/lib/apt/lists/lock";
const char* const apt_archives = "/var/cache/apt/archives/lock";

const std::string waiting = "need-packages: waiting up to ";

// fcntl write locks on whole files, taken as apt and dpkg take them; they go
// with the descriptors, and no child inherits them.
class held_locks {
public:
    // Waits up to two minutes for another apt to let go of them; throws after.
    explicit held_locks(const std::vector<std::string>& files) {
        for (const std::string& file : files) {
            const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
            if (fd < 0) {
                throw std::runtime_error("open " + file + ": " + std::strerror(errno));
            }
            fds_.push_back(fd);
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const auto give_up = clock_type::now() + 120s;
            while (fcntl(fd, F_SETLK, &lock) != 0) {
                if ((errno != EACCES && errno != EAGAIN) || clock_type::now() > give_up) {
                    throw std::runtime_error("cannot lock " + file + ": " + std::strerror(errno));
                }
                std::this_thread::sleep_for(1s);
            }
        }
    }
    held_locks(const held_locks&) = delete;
    held_locks& operator=(const held_locks&) = delete;
    ~held_locks() { release(); }
    void release() {
        for (const int fd : fds_) {
            close(fd);
        }
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

bool installed(const std::string& name) {
    const test::outcome o = test::run(
        {.path = "/usr/bin/dpkg-query", .argv = {"dpkg-query", "-W", "-f=${Status}", name}, .in_child = {}});
    return o.exited_with(0) && o.out == "install ok installed";
}

std::set<std::string> cached_debs() {
    std::set<std::string> found;
    glob_t g{};
    if (glob((std::string("/var/cache/apt/archives/") + package + "_*.deb").c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
            found.insert(g.gl_pathv[i]);
        }
    }
    globfree(&g);
    return found;
}

test::launch need_packages(std::vector<std::string> args, int timeout) {
    args.insert(args.begin(), {"sh", NEED_PACKAGES});
    return {.path = "/bin/sh", .argv = args, .in_child = [timeout] {
                if (setenv("NEED_PACKAGES_LOCK_TIMEOUT", std::to_string(timeout).c_str(), 1) != 0) {
                    _exit(126);
                }
            }};
}

// Reads what the child prints until it ends, `limit` passes, or `line`
// (unless empty) is in its standard error; whether it is still running then
// (its streams still open).
bool read_while_running(test::running& child, test::outcome& got, clock_type::duration limit,
                        const std::string& line = "") {
    const auto end = clock_type::now() + limit;
    int* fds[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&got.out, &got.err};
    while ((child.out >= 0 || child.err >= 0) && (line.empty() || got.err.find(line) == std::string::npos)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p[2] = {{.fd = child.out, .events = POLLIN, .revents = 0},
                       {.fd = child.err, .events = POLLIN, .revents = 0}};
        if (poll(p, 2, static_cast<int>(left)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                close(*fds[i]);
                *fds[i] = -1;
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    return child.out >= 0 || child.err >= 0;
}

// The line it prints when it meets a lock that this test holds.
std::string waiting_for(const std::string& lock, int timeout) {
    return waiting + std::to_string(timeout) + " s for another apt or dpkg to end (Could not get lock " + lock +
           ". It is held by process " + std::to_string(getpid());
}

// Whether it says it waits for `lock`, and is still running some seconds
// later.
bool waits(test::running& child, test::outcome& got, const std::string& lock, int timeout,
           clock_type::duration limit) {
    const std::string line = waiting_for(lock, timeout);
    return read_while_running(child, got, limit, line) && got.err.find(line) != std::string::npos &&
           read_while_running(child, got, 3s);
}

// Another apt of this machine (another developer's, a daily job) can come
// between the test and its lock.
bool another_apt_came_first(const test::outcome& got) {
    std::size_t at = 0;
    while ((at = got.err.find(waiting, at)) != std::string::npos) {
        const std::string line = got.err.substr(at, got.err.find('\n', at) - at);
        if (line.find("held by process " + std::to_string(getpid()) + " ") == std::string::npos) {
            return true;
        }
        at += line.size();
    }
    return false;
}

test::outcome finish_into(test::running& child, test::outcome got) {
    const test::outcome rest = test::finish(child);
    got.out += rest.out;
    got.err += rest.err;
    got.wait_status = rest.wait_status;
    return got;
}

// Root only; installs `package` and puts the machine back as it was.
class AptLock : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "holds the package system's locks and installs a package: needs root";
        }
        if (installed(package)) {
            GTEST_SKIP() << package << " is installed here already: the test installs it and removes it after";
        }
        debs_before_ = cached_debs();
        owned_ = true;
        // Fetched now, while no lock is held, so that a registry out of reach
        // shows here and not as a failure of the waiting.
        const test::outcome fetched =
            test::run({.path = "/usr/bin/apt-get",
                       .argv = {"apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "--download-only",
                                "--no-install-recommends", package},
                       .in_child = {}});
        if (!fetched.exited_with(0)) {
            GTEST_SKIP() << "could not fetch " << package << " from Debian's archive: " << fetched.describe();
        }
    }

    void TearDown() override {
        if (!owned_) {
            return;
        }
        // dpkg itself, which reads no package lists (another apt may be
        // changing them), and which does not wait for another's lock: tried
        // again for up to ten minutes.
        const auto give_up = clock_type::now() + 600s;
        test::outcome removed{};
        while (installed(package) && clock_type::now() < give_up) {
            removed = test::run({.path = "/usr/bin/dpkg", .argv = {"dpkg", "--purge", package}, .in_child = {}});
            if (!removed.exited_with(0)) {
                std::this_thread::sleep_for(2s);
            }
        }
        EXPECT_FALSE(installed(package)) << "could not remove " << package << ": " << removed.describe();
        for (const std::string& deb : cached_debs()) {
            if (!debs_before_.contains(deb) && unlink(deb.c_str()) != 0) {
                ADD_FAILURE() << "unlink " << deb << ": " << std::strerror(errno);
            }
        }
    }

private:
    bool owned_ = false;  // whether the package and its cached files are the test's to remove
    std::set<std::string> debs_before_;
};

struct held_by {
    const char* name;
    const char* what;
    std::vector<std::string> locks;
};

void PrintTo(const held_by& h, std::ostream* os) { *os << h.name; }

class AptLockHeld : public AptLock, public ::testing::WithParamInterface<held_by> {};

TEST_P(AptLockHeld, NeedPackagesWaitsThenInstalls) {
    const held_by& held = GetParam();
    std::optional<held_locks> locks(std::in_place, held.locks);
    test::running child = test::start(need_packages({package}, 120));
    test::outcome got{};
    // Held on for a while after it says it waits: it must not go on.
    const bool waited = waits(child, got, held.locks.front(), 120, 60s);
    locks.reset();
    got = finish_into(child, got);
    if (!waited && another_apt_came_first(got)) {
        GTEST_SKIP() << "another apt of this machine held a lock first, and the test's was not met:\n"
                     << got.describe();
    }
    ASSERT_TRUE(waited) << "it did not wait for " << held.what << ", or its line did not name the lock and "
                        << "its holder:\n" << got.describe();
    EXPECT_TRUE(got.exited_with(0)) << got.describe();
    EXPECT_TRUE(installed(package)) << got.describe();
}

const held_by held_cases[] = {
    {"DpkgLocks", "dpkg's locks, as another apt-get install or a dpkg holds them", {dpkg_frontend, dpkg_database}},
    {"ListsLock", "the package lists' lock, as another apt-get update holds it", {apt_lists}},
    {"ArchivesLock", "the downloads' lock, as another apt-get download holds it", {apt_archives}},
};
INSTANTIATE_TEST_SUITE_P(Locks, AptLockHeld, ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<held_by>& info) { return std::string(info.param.name); });

TEST_F(AptLock, NeedPackagesGivesUpPastItsTimeout) {
    const int timeout = 8;
    held_locks locks({dpkg_frontend, dpkg_database});
    const auto start = clock_type::now();
    test::running child = test::start(need_packages({package}, timeout));
    test::outcome got{};
    const bool running = read_while_running(child, got, 60s);
    const auto took = clock_type::now() - start;
    locks.release();
    got = finish_into(child, got);
    ASSERT_FALSE(running) << "still running a minute after its timeout of " << timeout << " s";
    EXPECT_FALSE(got.exited_with(0)) << got.describe();
    EXPECT_NE(got.err.find("need-packages: gave up: another apt or dpkg still held its lock after " +
                           std::to_string(timeout) + " s"),
              std::string::npos)
        << got.describe();
    // Its clock counts whole seconds.
    EXPECT_GE(took, std::chrono::seconds(timeout - 1)) << got.describe();
    EXPECT_FALSE(installed(package));
}

// --wait, which installs nothing: what --no-services runs before it
// puts a policy-rc.d in place.
TEST(AptLockWait, WaitsForDpkgsLockAndGivesUpPastItsTimeout) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "holds the package system's locks: needs root";
    }
    {
        std::optional<held_locks> locks(std::in_place, std::vector<std::string>{dpkg_frontend, dpkg_database});
        test::running child = test::start(need_packages({"--wait"}, 60));
        test::outcome got{};
        const bool waited = waits(child, got, dpkg_frontend, 60, 30s);
        locks.reset();
        got = finish_into(child, got);
        EXPECT_TRUE(waited) << got.describe();
        EXPECT_TRUE(got.exited_with(0)) << got.describe();
    }
    {
        held_locks locks({dpkg_frontend, dpkg_database});
        const test::outcome got = test::run(need_packages({"--wait"}, 2));
        EXPECT_FALSE(got.exited_with(0)) << got.describe();
        EXPECT_NE(got.err.find("gave up"), std::string::npos) << got.describe();
    }
}

TEST(AptLockWait, TakesOnlySecondsAsItsTimeout) {
    for (const char* bad : {"10s", "-1", "1e3", " 5"}) {
        test::launch how = need_packages({"--wait"}, 0);
        how.in_child = [bad] {
            if (setenv("NEED_PACKAGES_LOCK_TIMEOUT", bad, 1) != 0) {
                _exit(126);
            }
        };
        const test::outcome got = test::run(how);
        EXPECT_TRUE(got.exited_with(2)) << "\"" << bad << "\": " << got.describe();
        EXPECT_NE(got.err.find("NEED_PACKAGES_LOCK_TIMEOUT is a number of seconds"), std::string::npos)
            << got.describe();
    }
}

}  // namespace
