// SPDX-License-Identifier: MIT
#include <windows.h>

#include "kl80x/app/win32/setwell_dlg_win32.h"

// Windows GUI entry point; what RunProgram returns becomes the exit code.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  return kl80x::win32::RunProgram(instance);
}
