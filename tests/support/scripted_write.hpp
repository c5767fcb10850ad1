// A descriptor's writes played from a script, for the stream units' fakes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>

namespace test {

// One write: takes at most the next step's count of bytes (all of them once
// the steps run out; a negative step fails with that errno) into `received`.
ssize_t scripted_write(std::deque<int>& steps, std::string& received, const void* buf, std::size_t len);

}  // namespace test
