// as_background_job PROGRAM [ARG...]: runs PROGRAM as a non-interactive shell
// runs a command started with `&`, with SIGINT and SIGQUIT ignored, which
// exec keeps and every child inherits. Exits 125 where it cannot.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: as_background_job PROGRAM [ARG...]\n", stderr);
        return 125;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int s : {SIGINT, SIGQUIT}) {
        if (sigaction(s, &ignore, nullptr) != 0) {
            std::fprintf(stderr, "as_background_job: sigaction: %s\n", std::strerror(errno));
            return 125;
        }
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "as_background_job: %s: %s\n", argv[1], std::strerror(errno));
    return 125;
}
