// The one fork-and-exec of the test support.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kl80x::test {

// Starts argv[0] with the inherited environment, the "NAME=value" entries of `environment`
// replacing those of the same names, in `workingDirectory` (empty: the caller's). The given
// descriptors become its standard input, output and error when not -1. With plain fork and exec
// (ThreadSanitizer follows these, unlike QProcess's way of starting children); everything the
// child needs is built before the fork, so that it makes only async-signal-safe calls. The child
// gets SIGTERM when the calling thread ends. Returns its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& workingDirectory, int inFd, int outFd, int errFd);

}  // namespace kl80x::test
