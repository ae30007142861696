// SPDX-License-Identifier: MIT
// The trail's PostgreSQL database on a connection whose every transaction is read-only, with a
// bound on connecting and on each statement, so that a page never waits long on a stuck server.
#include <libpq-fe.h>

#include <memory>
#include <mutex>

#include "kl80x/production/text.h"
#include "trail_db.h"

namespace kl80x::production::detail {
namespace {

// A PGresult has to be released with PQclear even when it carries an error, so holding it in a
// Result covers the failing return in Select as well.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// PQfinish is due even for a connection attempt that failed, which is how the early return in
// OpenReadOnlyPostgres frees its PGconn.
struct ConnectionDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

// Without a processor of its own, libpq prints server notices to stderr.
void IgnoreNotice(void*, const char*) {}

// libpq messages end in a newline and may span several lines: "a\nb\n" becomes "a b".
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// One PGconn must not be used by two threads at once, so Select and Healthy take the mutex. It
// stays held while `row` runs, so a row callback must not call back into the same object.
class ReadOnlyPostgres final : public ReadOnlyDatabase {
 public:
  ReadOnlyPostgres(Connection conn, std::string url)
      : conn_(std::move(conn)), url_(std::move(url)) {}

  std::string Param(int n) const override { return "$" + std::to_string(n); }

  bool Select(const std::string& sql, const std::vector<std::string>& params,
              const std::function<void(const RowText&)>& row, std::string& error) override {
    std::lock_guard lock(mutex_);
    // These pointers borrow from `params`, which outlives the call below.
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // With no types given the server infers each parameter's type, and the final 0 asks for
    // results as text.
    Result r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      error = RedactPasswords(
          "database " + MaskPassword(url_) + ": " +
              OneLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get())),
          url_);
      return false;
    }
    const int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
      // PQgetvalue gives an empty string for NULL, as RowText promises.
      row([&](int column) { return std::string(PQgetvalue(r.get(), i, column)); });
    }
    return true;
  }

  bool Columns(const std::string& table, std::vector<std::string>& out,
               std::string& error) override {
    out.clear();
    // Select takes the lock, so taking it here too would deadlock.
    return Select(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = $1 ORDER BY ordinal_position",
        {table}, [&](const RowText& r) { out.push_back(r(0)); }, error);
  }

  bool Healthy() const override {
    std::lock_guard lock(mutex_);
    // This is libpq's last known state and costs no round trip, so a lost server shows only after
    // a statement has failed on it.
    return PQstatus(conn_.get()) == CONNECTION_OK;
  }

 private:
  mutable std::mutex mutex_;
  Connection conn_;
  std::string url_;
};

}  // namespace

std::unique_ptr<ReadOnlyDatabase> OpenReadOnlyPostgres(const std::string& url, std::string& error) {
  // The URL is expanded first; the keywords after it win over what it says.
  const char* keys[] = {"dbname", "options", "connect_timeout", nullptr};
  // The statement timeout is in milliseconds and the connect timeout in seconds, so both are five
  // seconds.
  const char* values[] = {
      url.c_str(), "-c default_transaction_read_only=on -c statement_timeout=5000", "5", nullptr};
  Connection conn(PQconnectdbParams(keys, values, 1));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    const std::string what = conn ? PQerrorMessage(conn.get()) : "out of memory";
    error = RedactPasswords("cannot connect to " + MaskPassword(url) + ": " + OneLine(what), url);
    return nullptr;
  }
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  return std::make_unique<ReadOnlyPostgres>(std::move(conn), url);
}

}  // namespace kl80x::production::detail
