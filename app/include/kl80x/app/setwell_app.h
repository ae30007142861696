// SPDX-License-Identifier: MIT
// The application: the start-up sequence, from the single-instance guard to the end of the one
// window. The tool reads no settings, and of its command line only --help and --version.
#pragma once

#include <optional>
#include <string>

#include "kl80x/app/single_instance.h"

namespace kl80x {

// What --help or --version prints, when the first argument that is either of them asks; nothing
// for any other command line, which the program ignores.
std::optional<std::string> CommandLineAnswer(int argc, const char* const* argv);

class CSetwellApp {
 public:
  CSetwellApp() = default;
  CSetwellApp(const CSetwellApp&) = delete;
  CSetwellApp& operator=(const CSetwellApp&) = delete;

  // Runs the program and returns the process's exit status. --help and --version print and end
  // before anything else. A second instance ends at once and silently (status 0), a guard that
  // cannot be taken says why on standard error (status 1), both before any window or log
  // exists. The guard goes as soon as the window has closed.
  int Run(int argc, const char* const* argv);

 private:
  SingleInstanceGuard m_guard;
};

}  // namespace kl80x
