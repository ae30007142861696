// SPDX-License-Identifier: MIT
#include "database_fixture.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include "kl80x/test/postgres_server.h"

namespace kl80x::test {

// Gives each parameterized database test its own database and a way to reach it without the store.
// SetUp asks FreshDatabaseUrl for a location and keeps it in url_, which ExecRaw and ScalarRaw
// open anew on each call and close before they return. PostgreSQL tests share one server per
// process but get a database each.
std::string DatabaseName(const ::testing::TestParamInfo<Database>& info) {
  return info.param == Database::Sqlite ? "Sqlite" : "Postgres";
}

PostgresServer* SharedPostgresServer() {
  static std::string error;
  // The initializer runs once per process, so a failed start is not tried again; every later call
  // reports the error kept from it.
  static std::unique_ptr<PostgresServer> server = [] {
    auto s = std::make_unique<PostgresServer>();
    if (!s->Start(error)) s.reset();
    return s;
  }();
  if (!server) ADD_FAILURE() << "no PostgreSQL server for the test: " << error;
  return server.get();
}

std::string FreshDatabaseUrl(Database kind, const TempDir& folder) {
  // This only names the file. Neither it nor its kl80x folder is made here, and SQLite does not
  // create folders.
  if (kind == Database::Sqlite) return folder.Path() + "/kl80x/production.sqlite";
  PostgresServer* server = SharedPostgresServer();
  if (!server) return "";
  std::string error;
  std::string url = server->NewDatabase(error);
  if (url.empty()) ADD_FAILURE() << "cannot create a database: " << error;
  return url;
}

void DatabaseTest::SetUp() {
  url_ = FreshDatabaseUrl(GetParam(), folder_);
  ASSERT_FALSE(url_.empty());
}

bool DatabaseTest::ExecRaw(const std::string& sql) {
  if (GetParam() == Database::Sqlite) {
    sqlite3* db = nullptr;
    const bool opened = sqlite3_open(url_.c_str(), &db) == SQLITE_OK;
    const bool ok = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  PGconn* conn = PQconnectdb(url_.c_str());
  PGresult* r = PQexec(conn, sql.c_str());
  // A statement without rows ends in COMMAND_OK, a SELECT in TUPLES_OK.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  PQfinish(conn);
  return ok;
}

std::optional<std::string> DatabaseTest::ScalarRaw(const std::string& sql) {
  std::optional<std::string> value;
  if (GetParam() == Database::Sqlite) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open(url_.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // SQL NULL becomes an empty string, as PQgetvalue gives below.
      value = text ? reinterpret_cast<const char*>(text) : "";
    }
    // The statement goes first, as sqlite3_close refuses while one is open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }
  PGconn* conn = PQconnectdb(url_.c_str());
  PGresult* r = PQexec(conn, sql.c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(conn);
  return value;
}

}  // namespace kl80x::test
