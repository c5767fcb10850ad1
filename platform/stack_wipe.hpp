// Overwriting the stack below the caller, where returned calls leave their
// data: bcrypt's, and the vector registers the dynamic loader saves there,
// which can hold bytes of the arguments.
#pragma once

namespace platform::stack {

// Up to 24 KiB below the caller's frame, only what is mapped already: it
// never grows the stack, so no limit can make it crash a run.
void wipe_below();

}  // namespace platform::stack
