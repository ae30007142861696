// What the command line needs of the operating system beyond standard C++ and the platform
// layer: terminals, UTC time, and file creation that never overwrites or follows a surprise.
// One implementation per platform, chosen by the build.
#pragma once

#include <string>
#include <string_view>

namespace kl80x::cli::platform {

bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();

// The current UTC time as "20240305T090407.042Z".
std::string UtcStamp();

enum class CreateResult { Created, Exists, Failed };

// Creates `path` with `content`; never replaces an existing file or follows a symbolic link at
// `path`. `privateFile` makes it readable by this user only, else the usual mode under the umask.
// The content is flushed to disk before it returns Created. `error` says why otherwise.
CreateResult CreateNewFile(const std::string& path, std::string_view content, bool privateFile,
                           std::string& error);

}  // namespace kl80x::cli::platform
