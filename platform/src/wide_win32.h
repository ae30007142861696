// SPDX-License-Identifier: MIT
// UTF-8 paths and texts to and from the system's UTF-16, for the Windows files of this layer.
#pragma once

#include <windows.h>

#include <string>

namespace kl80x::platform::detail {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
std::string SystemErrorText(const std::string& what, DWORD error);
// Whether `path` names a place from the root: "C:\...", "C:/...", "\\server\..." or "\..." / "/..."
// (the current drive's root; under Wine also the host's own paths).
bool IsAbsolutePath(const std::string& path);

}  // namespace kl80x::platform::detail
