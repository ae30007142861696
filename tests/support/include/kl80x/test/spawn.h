// The one fork-and-exec of the tests (POSIX hosts), for a test that wires a child up itself, as
// to a terminal; ChildProcess covers the usual case.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "kl80x/test/child_process.h"

namespace kl80x::test {

// Starts argv[0] with the inherited environment, the "NAME=value" entries of `environment`
// replacing those of the same names, in `workingDirectory` (empty: the caller's). The given
// descriptors become its standard input, output and error when not -1. With plain fork and exec
// (ThreadSanitizer follows these, unlike QProcess's way of starting children); everything the
// child needs is built before the fork, so that it makes only async-signal-safe calls. The child
// gets SIGTERM when the calling thread ends. Returns its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& workingDirectory, int inFd, int outFd, int errFd);

// Reads `outFd` and `errFd` into `result` until both are closed (true), or until neither has
// said anything for `silence` (false). A descriptor that reads an error counts as closed.
bool DrainOutput(int outFd, int errFd, CommandResult& result,
                 std::chrono::milliseconds silence = std::chrono::minutes(2));

// Waits for `pid` (> 0) and returns its exit code, -1 when it did not exit normally.
int WaitForExit(pid_t pid);

}  // namespace kl80x::test
