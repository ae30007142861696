// SPDX-License-Identifier: MIT
// The record field by field, as the configuration file names and writes each value, and the
// fields in which two records differ, which `diff` and the write's preview print.
#include <algorithm>

#include "config_codec.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {

using detail::AreaHex;
using detail::Json;
using detail::ToJson;

std::vector<std::pair<std::string, std::string>> Fields(const ChipConfiguration& record) {
  std::vector<std::pair<std::string, std::string>> out;
  Json j = ToJson(record);
  if (j.contains("StringDescriptors")) {
    // The texts as the report shows them, then the area that they cannot carry.
    const DescriptorTexts t = ReadStringDescriptors(record);
    Json texts;
    texts["Manufacturer"] = ToUtf8(TextUpToFirstZero(t.manufacturer));
    texts["Product Description"] = ToUtf8(TextUpToFirstZero(t.description));
    texts["Serial Number"] = ToUtf8(TextUpToFirstZero(t.serialNumber));
    for (const auto& [k, v] : texts.items()) out.emplace_back(k, v.dump());
  }
  for (const auto& [key, value] : j.items()) {
    if (key == "format" || key == "version") continue;
    if (value.is_object()) {
      for (const auto& [sub, leaf] : value.items()) out.emplace_back(key + "." + sub, leaf.dump());
    } else {
      out.emplace_back(key, value.dump());
    }
  }
  // File order puts the texts before PowerAttributes; keep them together with the area.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto rank = [](const std::string& k) {
      if (k == "VendorID") return 0;
      if (k == "ProductID") return 1;
      if (k == "Manufacturer" || k == "Product Description" || k == "Serial Number") return 2;
      if (k == "StringDescriptors") return 3;
      return 4;
    };
    return rank(a.first) < rank(b.first);
  });
  return out;
}

std::vector<FieldDifference> Differences(const ChipConfiguration& a, const ChipConfiguration& b,
                                         bool skipStatus) {
  auto fa = Fields(a), fb = Fields(b);
  const bool rawA = std::any_of(fa.begin(), fa.end(),
                                [](const auto& f) { return f.first == "StringDescriptors"; });
  const bool rawB = std::any_of(fb.begin(), fb.end(),
                                [](const auto& f) { return f.first == "StringDescriptors"; });
  std::vector<FieldDifference> out;
  const auto valueOf = [](const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& key) -> std::string {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return {};
  };
  for (const auto& [key, va] : fa) {
    if (key == "StringDescriptors") continue;
    if (skipStatus && key == "FlashEEPROMDetection") continue;
    const std::string vb = valueOf(fb, key);
    if (va != vb) out.push_back({key, va, vb});
  }
  // The raw area only where it differs beyond what the texts show.
  if ((rawA || rawB) && a.StringDescriptors != b.StringDescriptors) {
    const bool textsDiffer = std::any_of(out.begin(), out.end(), [](const FieldDifference& d) {
      return d.field == "Manufacturer" || d.field == "Product Description" ||
             d.field == "Serial Number";
    });
    if (!textsDiffer) {
      out.push_back({"StringDescriptors", "\"" + AreaHex(a) + "\"", "\"" + AreaHex(b) + "\""});
    }
  }
  return out;
}

}  // namespace kl80x::cli
