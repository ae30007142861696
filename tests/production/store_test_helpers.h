// SPDX-License-Identifier: MIT
// What the storage tests share: a fixed morning, a pattern, an attempt's start, and a fixture
// whose helpers fail the test with the store's error.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database_fixture.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/serial_pattern.h"

namespace kl80x::test {

inline const production::Clock::time_point kMorning =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours{8};

inline production::SerialPattern Pattern(const char* text) {
  production::SerialPattern p;
  std::string error;
  EXPECT_TRUE(production::SerialPattern::Parse(text, p, error)) << error;
  return p;
}

inline production::AttemptStart Start(const std::string& station, std::uint32_t instance,
                                      production::Clock::time_point time = kMorning) {
  return {station, instance, "KL801", std::string(304, 'A'), time};
}

inline production::Allocation AllocateOne(production::AuditStore& store,
                                          const production::SerialPattern& pattern,
                                          const production::AttemptStart& start) {
  production::Allocation a;
  std::string error;
  EXPECT_TRUE(store.Allocate(pattern, start, a, error)) << error;
  return a;
}

// A fresh database of each kind, and the store on it.
class StoreTest : public DatabaseTest {
 protected:
  std::unique_ptr<production::AuditStore> Open() {
    std::unique_ptr<production::AuditStore> store;
    std::string error;
    EXPECT_TRUE(production::OpenAuditStore(url_, store, error)) << error;
    return store;
  }
  production::Allocation Allocate(production::AuditStore& store,
                                  const production::SerialPattern& pattern,
                                  const production::AttemptStart& start) {
    return AllocateOne(store, pattern, start);
  }
  std::vector<production::Attempt> All(production::AuditStore& store,
                                       const production::AuditQuery& query = {}) {
    std::vector<production::Attempt> rows;
    std::string error;
    EXPECT_TRUE(store.Query(query, rows, error)) << error;
    return rows;
  }
};

}  // namespace kl80x::test
