// SPDX-License-Identifier: MIT
// The user's folders, one rule for every program: the home, and the folders for state, data and
// runtime files inside it unless the user names others. Nothing is created here.
//
// The home is $HOME when it is an absolute path, else the home of this user's entry in the user
// database (POSIX) or %USERPROFILE% (Windows). A relative $HOME is ignored, since it would put
// the user's files wherever the program happens to start. When no home is found, these fail:
// never a guessable folder that another user could make first, such as one under /tmp.
#pragma once

#include <string>

namespace kl80x::platform {

// Each returns the folder, or an empty string with `error` saying what is missing.

std::string HomeDirectory(std::string& error);
// $XDG_STATE_HOME when set and absolute, else HOME/.local/state; on Windows %LOCALAPPDATA%.
std::string StateDirectory(std::string& error);
// $XDG_DATA_HOME when set and absolute, else HOME/.local/share; on Windows %LOCALAPPDATA%.
std::string DataDirectory(std::string& error);
// $XDG_RUNTIME_DIR when set and absolute, else HOME/.cache/kl80x/run, a folder inside the home
// that no other user can make first; on Windows %LOCALAPPDATA%\kl80x\run.
std::string RuntimeDirectory(std::string& error);
// HOME/.cache/kl80x/run whatever $XDG_RUNTIME_DIR says: the next place for what must be private
// when $XDG_RUNTIME_DIR is not; on Windows %LOCALAPPDATA%\kl80x\run.
std::string HomeRuntimeDirectory(std::string& error);

}  // namespace kl80x::platform
