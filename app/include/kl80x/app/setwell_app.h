// The application: the start-up sequence, from the single-instance guard to the end of the one
// window. The tool reads no command line and no settings.
#pragma once

#include "kl80x/app/single_instance.h"

namespace kl80x {

class CSetwellApp {
 public:
  CSetwellApp() = default;
  CSetwellApp(const CSetwellApp&) = delete;
  CSetwellApp& operator=(const CSetwellApp&) = delete;

  // Runs the program and returns the process's exit status. A second instance, or a guard that
  // cannot be taken, ends at once and silently, before any window or log exists.
  int Run();

 private:
  SingleInstanceGuard m_guard;
};

}  // namespace kl80x
