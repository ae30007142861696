// SPDX-License-Identifier: MIT
// The dialect of the store that several stations share: one PostgreSQL database through libpq.
// Allocation locks the scope's counter row (SELECT … FOR UPDATE), so two stations never take the
// same value; a station's claim is a session advisory lock, which the server drops when the
// station's connection ends, however it ends. Every wait is bounded: the connection, each lock
// and each statement.
#include <libpq-fe.h>

#include <charconv>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kl80x/production/text.h"
#include "sql.h"
#include "stores.h"

namespace kl80x::production::detail {
namespace {

// First key of the advisory locks this program takes: one for migrations, one per station.
constexpr const char* kLockSpace = "1263617080";  // "KL80" as a number

// The most statements kept prepared on one connection.
constexpr std::size_t kMaxPrepared = 64;

// How long a station waits for its lock, for the connection of a station that was just killed
// to be dropped by the server.
constexpr auto kStationLockWait = std::chrono::seconds(3);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnectionDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

void IgnoreNotice(void*, const char*) {}

// The text with each ?N written $N, as libpq numbers parameters. The statements of the store
// hold no ? anywhere else.
std::string Numbered(std::string_view sql) {
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '?' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '$';
  return out;
}

class PostgresConnection final : public SqlConnection {
 public:
  PostgresConnection(Connection conn, std::string url, std::chrono::milliseconds wait)
      : conn_(std::move(conn)), url_(std::move(url)), wait_(wait) {}

  Status Execute(std::string_view script) override {
    // A script is one message of the simple protocol, which may hold the BEGIN in front.
    const std::string text = (TakeBegin() ? "BEGIN; " : "") + std::string(script);
    PgResult r(PQexec(conn_.get(), text.c_str()));
    return Check(r).map([](SqlRows) {});
  }

  Result<SqlRows> Query(std::string_view sql, const std::vector<SqlValue>& params) override {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return Run(Numbered(sql), values);
  }

  // A connection the server dropped (restarted, or the session was ended) is made again, with
  // its settings and the station's claim, before a transaction.
  Status Begin() override {
    // So is one left in pipeline mode by an answer that never came whole.
    if (PQstatus(conn_.get()) != CONNECTION_OK ||
        PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) {
      PQreset(conn_.get());
      prepared_.clear();  // they belonged to the session that ended
      if (PQstatus(conn_.get()) != CONNECTION_OK)
        return Failed(Describe("the connection was lost and cannot be made again: " +
                               std::string(PQerrorMessage(conn_.get()))));
      if (Status s = Execute(settings_); !s) return s;
      if (!station_.empty()) {
        if (Status s = ClaimStation(station_); !s) return s;
      }
    }
    // The BEGIN goes to the server with the transaction's first statement, in one round trip:
    // a serial's two transactions make two waits for the server fewer.
    beginPending_ = true;
    return {};
  }
  void SetSettings(std::string settings) { settings_ = std::move(settings); }
  Status Commit() override {
    if (TakeBegin()) return {};  // nothing ran, so there is nothing to commit
    return Execute("COMMIT");
  }
  void Rollback() override {
    if (TakeBegin()) return;
    PgResult r(PQexec(conn_.get(), "ROLLBACK"));
  }
  Status LockSchema() override {
    return Query("SELECT pg_advisory_xact_lock(CAST(?1 AS INTEGER), 0)", {kLockSpace})
        .map([](SqlRows) {});
  }
  Status ClaimStation(const std::string& station) override {
    const auto end = std::chrono::steady_clock::now() + kStationLockWait;
    for (;;) {
      auto r = Query("SELECT pg_try_advisory_lock(CAST(?1 AS INTEGER), hashtext(?2))",
                     {kLockSpace, station});
      if (!r) return Failed(r.error());
      if (r->rows.at(0).at(0) == "t") {
        station_ = station;
        return {};
      }
      if (std::chrono::steady_clock::now() >= end) {
        return Failed("station \"" + station + "\" is already running on database " +
                      MaskPassword(url_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string_view AutoKey() const override { return "BIGSERIAL PRIMARY KEY"; }
  std::string_view BigInt() const override { return "BIGINT"; }
  std::string_view ForUpdate() const override { return " FOR UPDATE"; }
  std::string Identity() const override { return MaskPassword(url_); }
  bool Lost() const override { return false; }
  std::string Describe(std::string_view what) const override {
    return "database " + MaskPassword(url_) + ": " + OneLine(MaskPassword(what));
  }

 private:
  // True once when the transaction's BEGIN is still to be sent.
  bool TakeBegin() { return std::exchange(beginPending_, false); }

  // One statement in one round trip: a transaction's BEGIN goes with its first statement, and a
  // statement seen for the first time is prepared in the same message, so that the server parses
  // and plans each of the store's statements once per connection instead of at every call. The
  // server runs what follows only when what came before succeeded.
  Result<SqlRows> Run(const std::string& sql, const std::vector<const char*>& values) {
    PGconn* c = conn_.get();
    const bool begin = TakeBegin();
    std::string name;
    bool prepare = false;
    if (const auto it = prepared_.find(sql); it != prepared_.end()) {
      name = it->second;
    } else if (Preparable(sql)) {
      name = "kl80x_" + std::to_string(prepared_.size() + 1);
      prepare = true;
    }
    const int count = static_cast<int>(values.size());
    if (PQenterPipelineMode(c) != 1) return Failed(Describe(PQerrorMessage(c)));
    bool sent =
        !begin || PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    if (sent && prepare) sent = PQsendPrepare(c, name.c_str(), sql.c_str(), count, nullptr) == 1;
    if (sent) {
      sent = (name.empty() ? PQsendQueryParams(c, sql.c_str(), count, nullptr, values.data(),
                                               nullptr, nullptr, 0)
                           : PQsendQueryPrepared(c, name.c_str(), count, values.data(), nullptr,
                                                 nullptr, 0)) == 1;
    }
    sent = sent && PQpipelineSync(c) == 1;
    // One answer for each message, each followed by an end, then the sync's. A connection that
    // breaks ends the wait early.
    std::vector<PgResult> answers;
    bool synced = false;
    for (int ends = 0; sent && !synced && ends <= 2;) {
      PgResult r(PQgetResult(c));
      if (!r) {
        ++ends;
        if (PQstatus(c) != CONNECTION_OK) break;
        continue;
      }
      ends = 0;
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC)
        synced = true;
      else
        answers.push_back(std::move(r));
    }
    const std::string lost = synced ? "" : PQerrorMessage(c);
    // A connection that cannot leave the mode is made again by the next Begin.
    PQexitPipelineMode(c);
    const std::size_t expected = (begin ? 1 : 0) + (prepare ? 1 : 0) + 1;
    if (!sent || !synced || answers.size() != expected)
      return Failed(Describe(lost.empty() ? std::string("no whole answer from the server") : lost));
    // The first message that failed says why; the ones after it were not run.
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
      if (PQresultStatus(answers[i].get()) != PGRES_COMMAND_OK) return Check(answers[i]);
    }
    if (prepare) prepared_.emplace(sql, name);
    return Check(answers.back());
  }

  // A statement is kept prepared unless it names no columns ("*", whose columns a migration by
  // another station would change under the kept plan). The store has a few dozen texts; the
  // bound keeps a caller that builds many from filling the session.
  bool Preparable(const std::string& sql) const {
    return prepared_.size() < kMaxPrepared && sql.find('*') == std::string::npos;
  }

  Result<SqlRows> Check(const PgResult& r) {
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      SqlRows out;
      const int rows = PQntuples(r.get()), columns = PQnfields(r.get());
      for (int i = 0; i < rows; ++i) {
        std::vector<std::string>& row = out.rows.emplace_back();
        for (int c = 0; c < columns; ++c) row.emplace_back(PQgetvalue(r.get(), i, c));
      }
      const std::string_view changed = PQcmdTuples(r.get());
      std::from_chars(changed.data(), changed.data() + changed.size(), out.changed);
      return out;
    }
    const std::string what = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get());
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view code = state ? state : "";
    const std::string bound = std::to_string(wait_.count()) + " ms";
    if (code == "55P03")
      return Failed(Describe("waited " + bound +
                             " for a lock that another session holds (another station, or a "
                             "client holding the counter row or a table) and gave up: " +
                             what));
    if (code == "57014")
      return Failed(Describe("a statement ran longer than " + bound + " and was stopped: " + what));
    return Failed(Describe(what));
  }

  Connection conn_;
  std::string url_;
  std::chrono::milliseconds wait_;
  std::string settings_;  // the session's SET statements
  std::string station_;   // the station claimed, claimed again after a reconnect
  bool beginPending_ = false;
  std::map<std::string, std::string> prepared_;  // statement text -> its name in the session
};

}  // namespace

Result<std::unique_ptr<AuditStore>> OpenPostgresStore(const std::string& url,
                                                      const StoreOptions& options) {
  // The connection waits at most the bound (libpq counts whole seconds, at least 2); a
  // connect_timeout in the URL comes later and wins.
  const auto seconds =
      std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(options.wait).count());
  const std::string timeout = std::to_string(seconds);
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), url.c_str(), nullptr};
  Connection conn(PQconnectdbParams(keywords, values, 1));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    const std::string what = conn ? PQerrorMessage(conn.get()) : "out of memory";
    std::string waited;
    if (what.find("timeout expired") != std::string::npos)
      waited = "no answer within " + timeout + " s: ";
    return Failed("cannot connect to " + MaskPassword(url) + ": " + waited +
                  OneLine(MaskPassword(what)));
  }
  // The server's notices ("already exists, skipping") are not for the user's terminal.
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  auto connection = std::make_unique<PostgresConnection>(std::move(conn), url, options.wait);
  // A lock wait gives up a little before a statement would, so that it is reported as what it
  // was; both stay within the bound.
  const auto ms = options.wait.count();
  const std::string settings =
      "SET lock_timeout = " + std::to_string(std::max<long long>(1, ms * 9 / 10)) +
      "; SET statement_timeout = " + std::to_string(std::max<long long>(1, ms)) +
      (options.readOnly ? "; SET default_transaction_read_only = on" : "");
  if (Status s = connection->Execute(settings); !s) return Failed(s.error());
  connection->SetSettings(settings);
  return OpenSqlStore(std::move(connection), options);
}

}  // namespace kl80x::production::detail
