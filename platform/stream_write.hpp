// Whole writes to a descriptor, and the broken-pipe rule for a command's own
// output: a reader that has gone away ends the process by SIGPIPE.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string_view>

namespace platform::stream {

// The calls the writer makes, replaceable so that tests can feed it partial
// writes, interruptions, full pipes and failing closes.
struct system_calls {
    ssize_t (*write)(int fd, const void* buf, std::size_t len);
    int (*poll)(pollfd* fds, nfds_t nfds, int timeout);
    int (*close)(int fd);
};

// The operating system's own write(2), poll(2) and close(2).
extern const system_calls os;

// Writes every byte of `bytes` to `fd`: a partial write is continued, an
// interrupted one repeated, and a descriptor answering EAGAIN is waited on
// with poll. Fails with the errno of the first write that cannot go on,
// ENOSPC for a write that takes no byte, or EINTR once `interruptions` calls
// in a row have been interrupted.
std::expected<void, int> write_all(int fd, std::span<const char> bytes, const system_calls& sys = os,
                                   unsigned interruptions = std::numeric_limits<unsigned>::max());

// Closes `fd` once its text is written: a file system may report an error
// only then (NFS, a quota). Linux frees the descriptor whatever close
// answers, so an interrupted close is not repeated: it fails with EINTR.
// EBADF, a descriptor that was never open, is no failure of its own.
std::expected<void, int> close_written(int fd, const system_calls& sys = os);

// Makes write(2) report a reader's disappearance as EPIPE and a write past
// the file-size limit as EFBIG, instead of SIGPIPE and SIGXFSZ, whatever
// dispositions the process inherited. Call before writing. The signal mask
// is left alone: a blocked signal cannot kill either.
void see_write_failures();

// Whether `error` from a write to `fd` means that its reader has gone away:
// EPIPE, ECONNRESET from a stream socket whose peer reset the connection, or
// ECONNREFUSED from a connected datagram socket whose peer has closed.
bool is_vanished_reader(int fd, int error);

// Ends the process by SIGPIPE under its default action, even if it was
// inherited ignored or blocked.
[[noreturn]] void die_of_broken_pipe();

// write_all for a text whose reader must be there: when the reader has gone
// away the process ends by SIGPIPE; any other failure comes back as its errno.
std::expected<void, int> write_or_die_of_broken_pipe(int fd, std::string_view text, const system_calls& sys = os);

}  // namespace platform::stream
