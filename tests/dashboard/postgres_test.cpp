// SPDX-License-Identifier: MIT
// The dashboard on a PostgreSQL trail whose server drops the dashboard's connection, as a restart
// of the server does: the line says the database cannot be reached, then recovers by itself.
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

TEST(DashboardOnPostgres, ADroppedConnectionIsSaidAndTheLineRecovers) {
  test::PostgresServer server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  const std::string url = server.NewDatabase(error);
  ASSERT_FALSE(url.empty()) << error;
  {
    std::unique_ptr<production::AuditStore> store;
    ASSERT_TRUE(production::OpenAuditStore(url, store, error)) << error;
    production::SerialPattern pattern;
    ASSERT_TRUE(production::SerialPattern::Parse("P{SEQ:04}", pattern, error)) << error;
    production::Allocation a;
    ASSERT_TRUE(
        store->Allocate(pattern, {"pg-1", 7, "KL801", "", production::Clock::now()}, a, error))
        << error;
  }

  ServerOptions options;
  options.databaseUrl = url;
  options.listen = {"127.0.0.1", 0};
  DashboardServer dashboard(options);
  ASSERT_TRUE(dashboard.Bind(error)) << error;
  std::thread serving([&] { dashboard.Run(); });
  httplib::Client client("127.0.0.1", dashboard.Port());
  client.set_read_timeout(10);
  const auto line = [&] { return client.Get("/api/line"); };

  auto first = line();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;

  // Every other session on the trail's database ends, as they do when the server restarts.
  const std::string name = url.substr(url.find(":///") + 4, url.find('?') - url.find(":///") - 4);
  const std::string others = "FROM pg_stat_activity WHERE datname = '" + name + "'";
  EXPECT_GE(AdminNumber(server.AdminUrl(), "SELECT count(pg_terminate_backend(pid)) " + others), 1);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return AdminNumber(server.AdminUrl(), "SELECT count(*) " + others) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the line's short cache

  auto lost = line();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 503) << lost->body;
  EXPECT_EQ(Json::parse(lost->body)["database"]["ok"], false);

  Json recovered;
  ASSERT_TRUE(test::WaitUntil([&] {
    auto r = line();
    if (!r || r->status != 200) return false;
    recovered = Json::parse(r->body);
    return true;
  }));
  ASSERT_EQ(recovered["stations"].size(), 1u);
  EXPECT_EQ(recovered["stations"][0]["name"], "pg-1");
  EXPECT_EQ(recovered["stations"][0]["open"], 1);

  dashboard.Stop();
  serving.join();
}

}  // namespace
}  // namespace kl80x::dashboard
