// SPDX-License-Identifier: MIT
// The logger's platform side on Windows: the file shared with deny-write sharing, the C
// runtime's rename (which never replaces an existing file), and the system's local time and
// thread id.
#include <windows.h>
// After windows.h.
#include <share.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"
#include "log_file.h"

namespace kl80x {

LocalTime SystemLocalTime() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  LocalTime lt;
  lt.year = st.wYear;
  lt.month = st.wMonth;
  lt.day = st.wDay;
  lt.hour = st.wHour;
  lt.minute = st.wMinute;
  lt.second = st.wSecond;
  lt.millisecond = st.wMilliseconds;
  return lt;
}

std::uint32_t SystemThreadId() {
  return ::GetCurrentThreadId();
}

namespace {
std::wstring Wide(const std::string& name) {
  const std::u16string wide = ToUtf16(name);
  return std::wstring(wide.begin(), wide.end());
}
}  // namespace

namespace logfile {

std::FILE* OpenShared(const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  // Binary: the logger writes its own CR LF, and text mode would turn it into CR CR LF.
  return ::_wfsopen(Wide(name).c_str(), L"a+b", _SH_DENYWR);
}

std::int64_t SizeAtEnd(std::FILE* file) {
  if (::_fseeki64(file, 0, SEEK_END) != 0) return -1;
  return ::_ftelli64(file);
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  // _wrename refuses a target that exists, so an earlier rotated log is never replaced.
  if (::_wrename(Wide(from).c_str(), Wide(to).c_str()) == 0) return 0;
  return errno;
}

}  // namespace logfile
}  // namespace kl80x
