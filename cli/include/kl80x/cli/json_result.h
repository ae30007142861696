// SPDX-License-Identifier: MIT
// The one result object that a subcommand prints on standard output under --json, on success
// and on failure alike. Every object has "exitCode" (0 on success, as the process exits); a
// failed one has "error": the message without the "kl80x-cli: " prefix, which the command says
// on standard error as well. Keys are camelCase; the record's fields keep their own names
// (VendorID, "Serial Number").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kl80x::cli {

using JsonResult = nlohmann::ordered_json;

// Prints `result` (an object) with "exitCode" set to `exitCode` as one JSON value and a newline
// on standard output; "exitCode" comes first when `result` has none. Returns `exitCode`.
int PrintJsonResult(JsonResult result, int exitCode);

// Says "kl80x-cli: MESSAGE" on standard error and, when `json`, prints the failure object
// {"exitCode": exitCode, "error": MESSAGE}. Returns `exitCode`.
int Fail(bool json, int exitCode, const std::string& message);

}  // namespace kl80x::cli
