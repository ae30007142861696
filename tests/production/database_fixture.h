// SPDX-License-Identifier: MIT
// A fresh database for each test, on a SQLite file or on the PostgreSQL server that the test
// process starts once for all its tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

enum class Database { Sqlite, Postgres };

std::string DatabaseName(const ::testing::TestParamInfo<Database>& info);

// The one server of this test process, started on first use and stopped at exit. Null, after a
// test failure saying why, when it cannot be started.
class PostgresServer;
PostgresServer* SharedPostgresServer();

// A fresh, empty database of the given kind: a file in a private folder, or a new database on
// the shared server. Empty, after a test failure, when none can be had.
std::string FreshDatabaseUrl(Database kind, const TempDir& folder);

class DatabaseTest : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override;
  // Runs one statement directly on the test's database, bypassing the store.
  bool ExecRaw(const std::string& sql);
  // The first column of the first row of one query run the same way; nullopt when it fails or
  // gives no row.
  std::optional<std::string> ScalarRaw(const std::string& sql);

  TempDir folder_;
  std::string url_;
};

}  // namespace kl80x::test
