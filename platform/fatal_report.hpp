// The last words of a process that cannot go on: one line that says what
// failed, then what is needed to find where, then exit with status 2.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace platform::fatal {

inline constexpr int exit_status = 2;

// The secret that die wipes first, with the stack below it, before it says a
// word: the caller's one copy of the password, named while it lives. One at
// a time; an empty span names none.
void wipe_at_death(std::span<char> secret);

// Wipes the secret and the stack below, then writes "fatal error: PART:
// PART: ...: <the description of error>" and a line feed to standard error,
// then a trace: a line "    build-id HEX" naming the executable's build, and
// one line "    #N 0xOFFSET [OBJECT]" per frame, the offset relative to the
// object that holds it (addr2line resolves it against the executable, or the
// debug file its build-id names). In secure mode (set-user-ID or
// set-group-ID) the first line is all: the caller may not be allowed to see
// addresses. Then exits with exit_status, without running destructors or exit
// handlers.
//
// Opens no file and needs no memory from the heap: the unwinder is linked
// into the executable, not loaded. Each line is written whole; a failed write
// is let be: a closed or full standard error must not change how the process
// ends.
[[noreturn]] void die(std::initializer_list<std::string_view> what, int error);

// The descriptor of the GNU build-id note in `notes`, the contents of one
// PT_NOTE segment whose fields are padded to `align` bytes (4 or 8); empty
// where there is none, or where a note runs past the segment's end.
std::span<const unsigned char> gnu_build_id(std::span<const unsigned char> notes, std::size_t align);

}  // namespace platform::fatal
