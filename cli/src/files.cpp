#include "kl80x/log/format.h"
#include "platform.h"

namespace kl80x::cli::platform {

bool ReplaceFile(const std::string& path, std::string_view content, std::string& error) {
  // Only a file or a link is ever replaced: a device node, a FIFO or a folder stays as it is.
  if (KindOf(path) == EntryKind::Other) {
    error = path + ": is not a regular file or a symbolic link; it is not replaced";
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = Format("%s.tmp-%u-%d", path, ProcessId(), attempt);
    std::string createError;
    const CreateResult r = CreateNewFile(temp, content, false, createError);
    if (r == CreateResult::Exists) continue;
    if (r == CreateResult::Failed) {
      error = createError;
      return false;
    }
    if (!RenameReplacing(temp, path, error)) {
      RemoveFile(temp);
      return false;
    }
    return true;
  }
  error = path + ": no free name for a temporary file beside it";
  return false;
}

}  // namespace kl80x::cli::platform
