// SPDX-License-Identifier: MIT
// The names of the statuses, as xq.h spells them: one table for every caller that needs words.
#include <array>
#include <utility>

#include "kl80x/bridgelib/xq.h"

namespace kl80x {
namespace {

constexpr std::array<std::pair<BridgeStatus, const char*>, 18> kStatusNames{{
    {status::Ok, "Ok"},
    {status::UnknownHandle, "UnknownHandle"},
    {status::NoDevice, "NoDevice"},
    {status::OpenFailed, "OpenFailed"},
    {status::RequestFailed, "RequestFailed"},
    {status::OutOfMemory, "OutOfMemory"},
    {status::BadParameter, "BadParameter"},
    {status::MissingArgument, "MissingArgument"},
    {status::NoMoreItems, "NoMoreItems"},
    {status::TimedOut, "TimedOut"},
    {status::Aborted, "Aborted"},
    {status::Pending, "Pending"},
    {status::Incomplete, "Incomplete"},
    {status::EndOfFile, "EndOfFile"},
    {status::Busy, "Busy"},
    {status::NoSystemResources, "NoSystemResources"},
    {status::Disconnected, "Disconnected"},
    {status::SystemError, "SystemError"},
}};

}  // namespace

const char* XQ_StatusName(BridgeStatus status) {
  for (const auto& [value, name] : kStatusNames) {
    if (value == status) return name;
  }
  return nullptr;
}

}  // namespace kl80x
