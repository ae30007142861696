// SPDX-License-Identifier: MIT
// The single-station store's dialect: one SQLite file in WAL mode. Transactions begin IMMEDIATE,
// so processes sharing the file take turns and never see the same counter value. Before each
// transaction the file at the path is checked to still be the file that was opened: a deleted or
// replaced file would otherwise take serials into a trail nobody will ever read.
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kl80x/platform/private_directory.h"
#include "kl80x/production/text.h"
#include "sql.h"
#include "sqlite_file.h"
#include "station_lock.h"
#include "stores.h"

namespace kl80x::production::detail {
namespace {

// One prepared statement, finalized on every path out.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK)
      stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// "file:" URI text for `path`, with the characters a URI gives meaning to escaped.
std::string FileUri(const std::string& path, std::string_view query) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
      static const char kDigits[] = "0123456789ABCDEF";
      uri += '%';
      uri += kDigits[c >> 4];
      uri += kDigits[c & 0x0F];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?" + std::string(query);
}

class SqliteConnection final : public SqlConnection {
 public:
  SqliteConnection(std::string path, std::chrono::milliseconds wait)
      : path_(std::move(path)), wait_(wait) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  Status Open(bool readOnly);

  Status Execute(std::string_view script) override {
    const std::string text(script);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string what = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Failed(Why(what));
  }

  Result<SqlRows> Query(std::string_view sql, const std::vector<SqlValue>& params) override {
    Statement s(db_, sql);
    if (!s.get()) return Failed(Why(sqlite3_errmsg(db_)));
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int n = static_cast<int>(i + 1);
      if (params[i])
        sqlite3_bind_text(s.get(), n, params[i]->data(), static_cast<int>(params[i]->size()),
                          SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(s.get(), n);
    }
    SqlRows out;
    const int columns = sqlite3_column_count(s.get());
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      std::vector<std::string>& row = out.rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        const unsigned char* t = sqlite3_column_text(s.get(), c);
        row.emplace_back(t ? std::string(reinterpret_cast<const char*>(t),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s.get(), c)))
                           : std::string());
      }
    }
    if (rc != SQLITE_DONE) return Failed(Why(sqlite3_errmsg(db_)));
    if (!sqlite3_stmt_readonly(s.get())) out.changed = sqlite3_changes(db_);
    return out;
  }

  Status Begin() override {
    if (Status s = CheckSameFile(); !s) return s;
    return Execute("BEGIN IMMEDIATE");
  }
  Status Commit() override { return Execute("COMMIT"); }
  void Rollback() override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
  Status LockSchema() override { return {}; }  // BEGIN IMMEDIATE holds the write lock already
  Status ClaimStation(const std::string& station) override {
    if (Status s = CheckSameFile(); !s) return s;
    std::string error;
    if (!station_.Acquire(path_, station, error)) return Failed(error);
    return {};
  }

  std::string_view AutoKey() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
  std::string_view BigInt() const override { return "INTEGER"; }
  std::string_view ForUpdate() const override { return ""; }
  // The real file and its device and inode: a new file at the same path is another database.
  std::string Identity() const override {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path_, ec);
    const FileId id = opened_.value_or(FileId{});
    return (ec ? path_ : real.string()) + "#" + std::to_string(id.device) + ":" +
           std::to_string(id.inode);
  }
  bool Lost() const override { return lost_; }
  std::string Describe(std::string_view what) const override {
    return "database " + path_ + ": " + OneLine(what);
  }

 private:
  // The error of the last call, saying what it waited for when it gave up waiting.
  std::string Why(std::string_view what) const {
    const int code = sqlite3_extended_errcode(db_) & 0xFF;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      return Describe("waited " + std::to_string(wait_.count()) +
                      " ms for another connection's transaction on this file (another station "
                      "or process is writing it) and gave up: " +
                      std::string(what));
    }
    return Describe(what);
  }

  Status CheckSameFile() {
    if (!lost_ && IdentityOf(path_) == opened_) return {};
    lost_ = true;
    return Failed(Describe(
        "the file at this path is no longer the file this station opened (it was deleted or "
        "replaced while the station ran); no more serials are taken from it, and the attempts "
        "recorded in it are kept only in the file that was opened"));
  }

  std::string path_;
  std::chrono::milliseconds wait_;
  sqlite3* db_ = nullptr;
  std::optional<FileId> opened_;
  bool lost_ = false;
  StationLock station_;
};

Status SqliteConnection::Open(bool readOnly) {
  int rc;
  if (readOnly) {
    // Reading a WAL file needs its -shm beside it; in a folder the user may not write, the file
    // is read as it stands (immutable), which is all the trail needs.
    rc = sqlite3_open_v2(FileUri(path_, "mode=ro").c_str(), &db_,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db_, static_cast<int>(wait_.count()));
      Statement probe(db_, "SELECT count(*) FROM sqlite_master");
      if (!probe.get() || sqlite3_step(probe.get()) != SQLITE_ROW) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        if (code != SQLITE_CANTOPEN && code != SQLITE_READONLY)
          return Failed(Why(sqlite3_errmsg(db_)));
        sqlite3_close_v2(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(FileUri(path_, "immutable=1").c_str(), &db_,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
      }
    }
  } else {
    rc = sqlite3_open_v2(path_.c_str(), &db_,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    return Failed("cannot open the database " + path_ + ": " +
                  (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }
  opened_ = IdentityOf(path_);
  if (!opened_) return Failed("cannot open the database " + path_ + ": " + std::strerror(errno));
  sqlite3_busy_timeout(db_, static_cast<int>(wait_.count()));
  if (readOnly) return Execute("PRAGMA query_only = 1");
  // Switching a new file to WAL needs an exclusive lock, and SQLite answers "locked" at once
  // instead of calling the busy handler when another connection is switching it too; retry
  // within the same bound.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    const int pragma = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (pragma == SQLITE_OK) return {};
    const bool busy = (pragma & 0xFF) == SQLITE_BUSY || (pragma & 0xFF) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline)
      return Failed(Why(sqlite3_errmsg(db_)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<std::unique_ptr<AuditStore>> OpenSqliteStore(const std::string& path,
                                                    const StoreOptions& options, bool defaultPath) {
  if (defaultPath) {
    if (Status s = CheckDefaultLocation(path, options.readOnly); !s) return Failed(s.error());
  }
  std::string missing;
  const bool exists = DatabaseFileExists(path, missing);
  if (options.readOnly) {
    if (!exists)
      return Failed("cannot open the database " + path + ": " + missing +
                    "; audit creates no database");
  } else if (!exists) {
    const std::filesystem::path file(path);
    if (!defaultPath && file.has_parent_path()) {
      std::error_code ec;
      const auto parent = file.parent_path();
      if (std::filesystem::create_directories(parent, ec)) {
        // Only the folder made here is narrowed; an existing one is left as its owner set it.
        std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
      }
      if (ec) return Failed("cannot create the folder " + parent.string() + ": " + ec.message());
    }
    if (Status s = CreateDatabaseFile(path); !s) return Failed(s.error());
  }
  auto connection = std::make_unique<SqliteConnection>(path, options.wait);
  if (Status s = connection->Open(options.readOnly); !s) return Failed(s.error());
  return OpenSqlStore(std::move(connection), options);
}

}  // namespace kl80x::production::detail
