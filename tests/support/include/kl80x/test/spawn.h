// SPDX-License-Identifier: MIT
// The one fork-and-exec of the tests (POSIX hosts), for a test that wires a child up itself, as
// to a terminal; ChildProcess covers the usual case.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// The one fork without exec of the tests: runs `body` in a copy of this process, which ends with
// its result as the exit code (0 to 255) and gets SIGTERM when the calling thread ends. For a
// test that needs a second process holding something of this library (an open bridge, say).
// The copy has only the calling thread: `body` must not wait for others. Returns its pid, or -1.
pid_t ForkChild(const std::function<int()>& body);

// Reads `outFd` and `errFd` into `result` until both are closed (true), or until neither has
// said anything for `silence` (false). A descriptor that reads an error counts as closed.
bool DrainOutput(int outFd, int errFd, CommandResult& result,
                 std::chrono::milliseconds silence = std::chrono::minutes(2));

// Waits for `pid` (> 0) and returns its exit code, -1 when it did not exit normally.
int WaitForExit(pid_t pid);

}  // namespace kl80x::test
