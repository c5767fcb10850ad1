// Overwriting the stack below the caller, where calls that have returned
// leave their data: bcrypt's work, and the vector registers that the dynamic
// loader saves there when it binds a call of the C library's own lazily
// (they still hold bytes of the arguments that the C library read before
// main, argv[0] and the password beside it).
#pragma once

namespace platform::stack {

// Overwrites up to 24 KiB of the stack below the caller's frame, as far as
// the stack is mapped already: it never grows the stack, so no stack limit
// can make it crash a run.
void wipe_below();

}  // namespace platform::stack
