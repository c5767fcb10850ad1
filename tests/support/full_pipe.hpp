// A pipe filled before the child starts: its first write waits for the test.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace test {

class full_pipe {
public:
    // `nonblocking_for_child`: the child's end answers EAGAIN instead of
    // blocking, as a descriptor some callers hand down does.
    explicit full_pipe(bool nonblocking_for_child = false);
    full_pipe(const full_pipe&) = delete;
    full_pipe& operator=(const full_pipe&) = delete;
    ~full_pipe();

    // The step, run in the child before exec, that makes it standard output,
    // or standard error.
    std::function<void()> as_stdout() const;
    std::function<void()> as_stderr() const;

    // Once the child has started: only the child may hold the writing end.
    void started();

    // Everything the child wrote after the filler, to the end of the stream.
    // Throws if the filler did not come back whole.
    std::string drain();

private:
    void close_end(int i);
    int fds_[2] = {-1, -1};
    std::size_t filler_ = 0;
};

}  // namespace test
