// SPDX-License-Identifier: MIT
// The trail's SQLite file opened read-only. The file is never created, and a file that was
// removed or replaced under the open connection makes the connection unhealthy, so that the
// reader is opened again on whatever file now has the name.
#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

#include "trail_db.h"

namespace kl80x::production::detail {
namespace {

// A reader waits this long for a writer's checkpoint before a statement gives up.
constexpr int kBusyTimeoutMs = 2000;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool IdentityOf(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

class ReadOnlySqlite final : public ReadOnlyDatabase {
 public:
  ReadOnlySqlite(sqlite3* db, std::string path, FileIdentity identity)
      : db_(db), path_(std::move(path)), identity_(identity) {}
  ~ReadOnlySqlite() override { sqlite3_close_v2(db_); }

  std::string Param(int n) const override { return "?" + std::to_string(n); }

  bool Select(const std::string& sql, const std::vector<std::string>& params,
              const std::function<void(const RowText&)>& row, std::string& error) override {
    std::lock_guard lock(mutex_);
    FileIdentity now;
    if (!IdentityOf(path_, now) || !(now == identity_)) {
      healthy_ = false;
      error = "database " + path_ + ": the file was removed or replaced";
      return false;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      error = "database " + path_ + ": " + sqlite3_errmsg(db_);
      return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    const RowText text = [stmt](int column) {
      const unsigned char* t = sqlite3_column_text(stmt, column);
      return t ? std::string(reinterpret_cast<const char*>(t),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
               : std::string();
    };
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(text);
    const bool ok = rc == SQLITE_DONE;
    if (!ok) error = "database " + path_ + ": " + sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return ok;
  }

  bool Columns(const std::string& table, std::vector<std::string>& out,
               std::string& error) override {
    out.clear();
    return Select(
        "SELECT name FROM pragma_table_info(?1)", {table},
        [&](const RowText& r) { out.push_back(r(0)); }, error);
  }

  bool Healthy() const override {
    std::lock_guard lock(mutex_);
    return healthy_;
  }

 private:
  mutable std::mutex mutex_;
  sqlite3* db_;
  std::string path_;
  FileIdentity identity_;
  bool healthy_ = true;
};

}  // namespace

std::unique_ptr<ReadOnlyDatabase> OpenReadOnlySqlite(const std::string& path, std::string& error) {
  FileIdentity identity;
  if (!IdentityOf(path, identity)) {
    error = "database " + path + ": no such file (a station creates it on its first start)";
    return nullptr;
  }
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  auto out = std::make_unique<ReadOnlySqlite>(db, path, identity);  // closes db from here on
  if (rc != SQLITE_OK) {
    error = "cannot open the database " + path +
            " read-only: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A second lock beside the read-only open: no statement of this connection may write.
  if (sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = "database " + path + ": " + sqlite3_errmsg(db);
    return nullptr;
  }
  return out;
}

}  // namespace kl80x::production::detail
