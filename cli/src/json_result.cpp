// SPDX-License-Identifier: MIT
#include "kl80x/cli/json_result.h"

#include <iostream>

namespace kl80x::cli {

int PrintJsonResult(JsonResult result, int exitCode) {
  // Without the key, the result is rebuilt so that exitCode is inserted first; an existing one is
  // only overwritten.
  if (!result.contains("exitCode")) {
    JsonResult ordered = {{"exitCode", exitCode}};
    for (auto& [key, value] : result.items()) ordered[key] = std::move(value);
    result = std::move(ordered);
  } else {
    result["exitCode"] = exitCode;
  }
  std::cout << result.dump(2) << "\n";
  return exitCode;
}

// The message goes to stderr in either mode, which leaves stdout to the JSON alone.
int Fail(bool json, int exitCode, const std::string& message) {
  std::cerr << "kl80x-cli: " << message << "\n";
  if (json) PrintJsonResult({{"error", message}}, exitCode);
  return exitCode;
}

}  // namespace kl80x::cli
