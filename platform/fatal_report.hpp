// The last words of a process that cannot go on: one line that says what
// failed, then what is needed to find where, then exit with status 2.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace platform::fatal {

inline constexpr int exit_status = 2;

// The secret die wipes before it says a word; an empty span names none.
void wipe_at_death(std::span<char> secret);

// Wipes the secret and the stack below, writes "fatal error: PART: ...:
// <strerror>" to standard error, then "    build-id HEX" and one
// "    #N 0xOFFSET [OBJECT]" per frame, for addr2line; in secure mode
// (set-user-ID or set-group-ID) the first line alone. Exits with exit_status,
// running no destructors or exit handlers. Opens no file and takes nothing
// from the heap; a failed write is let be, so a closed standard error does not
// change how the process ends.
[[noreturn]] void die(std::initializer_list<std::string_view> what, int error);

// The descriptor of the GNU build-id note in `notes`, the contents of one
// PT_NOTE segment whose fields are padded to `align` bytes (4 or 8); empty
// where there is none, or where a note runs past the segment's end.
std::span<const unsigned char> gnu_build_id(std::span<const unsigned char> notes, std::size_t align);

}  // namespace platform::fatal
