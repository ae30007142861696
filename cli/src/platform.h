// SPDX-License-Identifier: MIT
// What the command line needs of the operating system beyond standard C++ and the platform
// layer: terminals, UTC time, reading a user's file, and what stands at a path.
// One implementation per platform, chosen by the build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kl80x::cli::platform {

bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();

// The size, in character cells, of the terminal that standard error writes to; zeros when it is
// no terminal or the system cannot tell.
struct TerminalSize {
  int columns = 0;
  int rows = 0;
};
TerminalSize StderrTerminalSize();

// The current UTC time as "20240305T090407.042Z".
std::string UtcStamp();

// Reads the whole of the regular file at `path`, at most `limit` bytes. It is opened without
// waiting (a FIFO with no writer does not hold the program) and refused unless it is a regular
// file; its size is checked before it is read. `error` names the file and the reason.
bool ReadRegularFile(const std::string& path, std::size_t limit, std::string& content,
                     std::string& error);

// What is at `path` now: nothing, a regular file or a symbolic link (either may be replaced), or
// anything else (a folder, a FIFO, a device node ...), which is never replaced.
enum class EntryKind { None, FileOrLink, Other };
EntryKind KindOf(const std::string& path);

// Standard output or a pipe behind it that fails is reported by the write itself (EPIPE), not
// by a signal that ends the program without a word.
void ReportBrokenPipes();

}  // namespace kl80x::cli::platform
