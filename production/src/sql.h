// SPDX-License-Identifier: MIT
// The small seam between the one store algorithm (sql_store.cpp) and a database: a script, one
// statement with bound parameters giving its rows, and a transaction that rolls back unless it is
// committed. What differs between SQLite and PostgreSQL lives behind SqlConnection, one file each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "kl80x/production/audit_store.h"

namespace kl80x::production::detail {

// A value or the message of what failed; messages are whole sentences a user may read.
template <class T>
using Result = tl::expected<T, std::string>;
using Status = Result<void>;

inline tl::unexpected<std::string> Failed(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

// A bound parameter: text, or SQL NULL. Numbers are bound as their decimal text.
using SqlValue = std::optional<std::string>;

// The rows of a statement as text (NULL reads as ""), and how many rows it changed.
struct SqlRows {
  std::vector<std::vector<std::string>> rows;
  std::int64_t changed = 0;
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  // A fixed text of one or more statements, nothing bound.
  virtual Status Execute(std::string_view script) = 0;
  // One statement; parameters are written ?1, ?2, … in the text and only ever bound.
  virtual Result<SqlRows> Query(std::string_view sql, const std::vector<SqlValue>& params) = 0;

  // Opens a transaction that takes the write lock at once where the database has one. A dialect
  // also checks here that it still talks to the database it opened.
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual void Rollback() = 0;

  // Within an open transaction: waits until no other session is migrating the schema.
  virtual Status LockSchema() = 0;
  // Claims `station` for this connection until it closes; refused while another holds it.
  virtual Status ClaimStation(const std::string& station) = 0;

  // Dialect words of the schema: an auto-numbered 64-bit key column, a 64-bit integer, and the
  // clause that locks the selected rows until the transaction ends ("" where Begin locked).
  virtual std::string_view AutoKey() const = 0;
  virtual std::string_view BigInt() const = 0;
  virtual std::string_view ForUpdate() const = 0;

  // "database <what it is>: <what>", with no password in it.
  virtual std::string Describe(std::string_view what) const = 0;
  // What names this database for the station's journal: the real file, or the URL without its
  // password.
  virtual std::string Identity() const = 0;
  // True once the database is gone for good (its file deleted or replaced): nothing is retried.
  virtual bool Lost() const = 0;
};

// A transaction that rolls back when it goes out of scope uncommitted.
class Transaction {
 public:
  static Result<Transaction> Begin(SqlConnection& connection) {
    if (Status s = connection.Begin(); !s) return Failed(s.error());
    return Transaction(connection);
  }
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (connection_) connection_->Rollback();
  }

  Status Commit() {
    SqlConnection* c = connection_;
    connection_ = nullptr;
    Status s = c->Commit();
    if (!s) c->Rollback();
    return s;
  }

 private:
  explicit Transaction(SqlConnection& connection) : connection_(&connection) {}
  SqlConnection* connection_;
};

// The one store algorithm over `connection`. Migrates the schema, or with `readOnly` only checks
// that the database holds a trail this program can read and never changes anything.
Result<std::unique_ptr<AuditStore>> OpenSqlStore(std::unique_ptr<SqlConnection> connection,
                                                 const StoreOptions& options);

}  // namespace kl80x::production::detail
