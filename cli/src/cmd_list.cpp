// SPDX-License-Identifier: MIT
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

// Lists the attached bridges, as one JSON object or as text lines. RegisterList keeps the flag in
// shared storage that outlives it, and its callback runs RunList after parsing and stores the exit
// code in the context.
int RunList(bool json, bool quiet) {
  std::vector<BridgeInfo> bridges;
  std::string error;
  if (!ListBridges(bridges, error)) return Fail(json, kExitDeviceFailure, "list: " + error);
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BridgeInfo& b : bridges) {
      nlohmann::ordered_json j;
      j["index"] = b.index;
      j["instance"] = b.instance;
      j["openElsewhere"] = b.heldElsewhere;
      // A bridge held open elsewhere gets just its index, instance and this flag, so readers of
      // the JSON must expect the other keys to be absent.
      if (!b.heldElsewhere) {
        j["chip"] = b.ChipName();
        j["linkSpeed"] = b.LinkSpeed();
        // Written as text to keep the usual four-digit hex form: 26 becomes "0x001A".
        j["VendorID"] = Format("0x%04X", static_cast<unsigned>(b.vendorId));
        j["ProductID"] = Format("0x%04X", static_cast<unsigned>(b.productId));
        j["serialNumber"] = b.serialNumber;
        j["description"] = b.description;
      }
      list.push_back(j);
    }
    return PrintJsonResult({{"bridges", list}}, kExitSuccess);
  }
  // Finding none is a success. The note goes to standard error, so standard output stays empty.
  if (bridges.empty()) {
    if (!quiet) std::cerr << "no bridge is attached\n";
    return kExitSuccess;
  }
  std::cout << FormatBridgeList(bridges) << "\n";
  return kExitSuccess;
}

}  // namespace

void RegisterList(CLI::App& app, CliContext& context) {
  auto json = std::make_shared<bool>(false);
  CLI::App* list = app.add_subcommand(
      "list",
      "One line per attached bridge: index, chip, link speed, VID:PID, serial number, "
      "description, and whether it is open elsewhere");
  list->add_flag("--json", *json, "Print the list as one JSON object, its bridges in \"bridges\"");
  list->callback([&context, json] { context.exitCode = RunList(*json, context.quiet); });
}

}  // namespace kl80x::cli
