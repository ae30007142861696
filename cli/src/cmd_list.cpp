// SPDX-License-Identifier: MIT
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

int RunList(bool json) {
  std::vector<BridgeInfo> bridges;
  std::string error;
  if (!ListBridges(bridges, error)) {
    std::cerr << "kl80x-cli: " << error << "\n";
    return kExitDeviceFailure;
  }
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BridgeInfo& b : bridges) {
      nlohmann::ordered_json j;
      j["index"] = b.index;
      j["instance"] = b.instance;
      j["openElsewhere"] = b.heldElsewhere;
      if (!b.heldElsewhere) {
        j["chip"] = b.ChipName();
        j["linkSpeed"] = b.LinkSpeed();
        j["VendorID"] = Format("0x%04X", static_cast<unsigned>(b.vendorId));
        j["ProductID"] = Format("0x%04X", static_cast<unsigned>(b.productId));
        j["serialNumber"] = b.serialNumber;
        j["description"] = b.description;
      }
      list.push_back(j);
    }
    std::cout << list.dump(2) << "\n";
    return kExitSuccess;
  }
  if (bridges.empty()) {
    std::cerr << "no bridge is attached\n";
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
  list->add_flag("--json", *json, "Print the list as a JSON array");
  list->callback([&context, json] { context.exitCode = RunList(*json); });
}

}  // namespace kl80x::cli
