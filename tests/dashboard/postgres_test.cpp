// SPDX-License-Identifier: MIT
// The dashboard on a PostgreSQL trail whose server drops the dashboard's connection or is stopped
// and started again: the line says the database cannot be reached, then recovers by itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include <thread>

#include "kl80x/dashboard/server.h"
#include "kl80x/dashboard/views.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/test/postgres_server.h"
#include "kl80x/test/wait.h"

namespace kl80x::dashboard {
namespace {

// One statement on the server's own database; the number in the first cell of the answer.
long long AdminNumber(const std::string& adminUrl, const std::string& sql) {
  PGconn* conn = PQconnectdb(adminUrl.c_str());
  PGresult* r = PQexec(conn, sql.c_str());
  long long n = -1;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) n = std::atoll(PQgetvalue(r, 0, 0));
  PQclear(r);
  PQfinish(conn);
  return n;
}

// A trail with one open attempt of station "pg-1" on a server of the test's own, and the
// dashboard serving it.
class DashboardOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(error)) << error;
    url_ = server_.NewDatabase(error);
    ASSERT_FALSE(url_.empty()) << error;
    std::unique_ptr<production::AuditStore> store;
    ASSERT_TRUE(production::OpenAuditStore(url_, store, error)) << error;
    production::SerialPattern pattern;
    ASSERT_TRUE(production::SerialPattern::Parse("P{SEQ:04}", pattern, error)) << error;
    production::Allocation a;
    ASSERT_TRUE(
        store->Allocate(pattern, {"pg-1", 7, "KL801", "", production::Clock::now()}, a, error))
        << error;

    ServerOptions options;
    options.databaseUrl = url_;
    options.listen = {"127.0.0.1", 0};
    dashboard_ = std::make_unique<DashboardServer>(options);
    ASSERT_TRUE(dashboard_->Bind(error)) << error;
    serving_ = std::thread([this] { dashboard_->Run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", dashboard_->Port());
    client_->set_read_timeout(10);
    auto first = client_->Get("/api/line");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200) << first->body;
  }
  void TearDown() override {
    if (dashboard_) dashboard_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  // The line answers 503 saying the database cannot be reached, once the short cache is past.
  void ExpectUnreachable() {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto lost = client_->Get("/api/line");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, 503) << lost->body;
    const Json body = Json::parse(lost->body);
    EXPECT_EQ(body["database"]["ok"], false);
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }

  // The line comes back by itself, with the trail's station.
  void ExpectRecovered() {
    Json recovered;
    ASSERT_TRUE(test::WaitUntil([&] {
      auto r = client_->Get("/api/line");
      if (!r || r->status != 200) return false;
      recovered = Json::parse(r->body);
      return true;
    }));
    ASSERT_EQ(recovered["stations"].size(), 1u);
    EXPECT_EQ(recovered["stations"][0]["name"], "pg-1");
    EXPECT_EQ(recovered["stations"][0]["open"], 1);
  }

  test::PostgresServer server_;
  std::string url_;
  std::unique_ptr<DashboardServer> dashboard_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DashboardOnPostgres, ADroppedConnectionIsSaidAndTheLineRecovers) {
  // Every other session on the trail's database ends, as they do when the server restarts.
  const std::string name =
      url_.substr(url_.find(":///") + 4, url_.find('?') - url_.find(":///") - 4);
  const std::string others = "FROM pg_stat_activity WHERE datname = '" + name + "'";
  EXPECT_GE(AdminNumber(server_.AdminUrl(), "SELECT count(pg_terminate_backend(pid)) " + others),
            1);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return AdminNumber(server_.AdminUrl(), "SELECT count(*) " + others) == 0; }));
  ExpectUnreachable();
  ExpectRecovered();
}

TEST_F(DashboardOnPostgres, TheServerStoppedIsSaidAndTheLineRecoversWhenItStartsAgain) {
  std::string error;
  ASSERT_TRUE(server_.Stop(error)) << error;
  ExpectUnreachable();
  // Still down a while later: the dashboard keeps saying so, and keeps serving its pages.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ExpectUnreachable();
  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  ASSERT_TRUE(server_.Start(error)) << error;
  ExpectRecovered();
}

}  // namespace
}  // namespace kl80x::dashboard
