// SPDX-License-Identifier: MIT
// The dashboard's server in this process, against a SQLite trail that a store writes: the
// database coming and going, malformed requests, the token, and many pollers at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kl80x/dashboard/server.h"
#include "kl80x/dashboard/views.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/trail_queries.h"
#include "kl80x/test/temp_dir.h"
#include "kl80x/test/wait.h"

namespace kl80x::dashboard {
namespace {

constexpr const char* kToken = "line-token-0123456789";

// Writes `n` attempts of `station` to the trail at `path`, `failed` of them failed.
void WriteAttempts(const std::string& path, const std::string& station, int n, int failed) {
  std::unique_ptr<production::AuditStore> store;
  std::string error;
  ASSERT_TRUE(production::OpenAuditStore(path, store, error)) << error;
  std::size_t interrupted = 0;
  ASSERT_TRUE(store->BeginStation(station, interrupted, error)) << error;
  production::SerialPattern pattern;
  ASSERT_TRUE(production::SerialPattern::Parse("T{SEQ:06}", pattern, error)) << error;
  for (int i = 0; i < n; ++i) {
    production::AttemptStart start{station, static_cast<std::uint32_t>(1000 + i), "KL801",
                                   std::string(304, '0'), production::Clock::now()};
    production::Allocation a;
    ASSERT_TRUE(store->Allocate(pattern, start, a, error)) << error;
    ASSERT_TRUE(store->Finish(
        a.attemptId,
        i < failed ? production::AttemptResult::WriteFailed : production::AttemptResult::Verified,
        "", "", production::Clock::now(), error))
        << error;
  }
}

// A server on a free port of `host`, serving on a thread of its own until the end of the test.
class Served {
 public:
  explicit Served(ServerOptions options, std::string host = "127.0.0.1") : server_(options) {
    std::string error;
    bound_ = server_.Bind(error);
    EXPECT_TRUE(bound_) << error;
    if (bound_) thread_ = std::thread([this] { server_.Run(); });
    host_ = std::move(host);
  }
  ~Served() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Client Client() const {
    httplib::Client c(host_, server_.Port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  int Port() const { return server_.Port(); }
  DashboardServer& Server() { return server_; }

 private:
  DashboardServer server_;
  bool bound_ = false;
  std::string host_;
  std::thread thread_;
};

ServerOptions Options(const std::string& db, std::optional<std::string> token = std::nullopt,
                      std::string host = "127.0.0.1") {
  ServerOptions o;
  o.databaseUrl = db;
  o.listen = {std::move(host), 0};
  o.token = std::move(token);
  return o;
}

TEST(DashboardServer, AMissingDatabaseIsSaidAndNotCreatedAndTheLineRecovers) {
  test::TempDir dir;
  const std::string db = dir.Path() + "/trail.sqlite";
  Served served(Options(db));
  auto client = served.Client();
  auto res = client.Get("/api/line");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  const Json body = Json::parse(res->body);
  EXPECT_EQ(body["database"]["ok"], false);
  EXPECT_NE(body["error"].get<std::string>().find("trail.sqlite"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(db));  // read-only: never created

  WriteAttempts(db, "s1", 3, 1);
  Json line;
  ASSERT_TRUE(test::WaitUntil([&] {
    auto r = client.Get("/api/line");
    if (!r || r->status != 200) return false;
    line = Json::parse(r->body);
    return true;
  }));
  ASSERT_EQ(line["stations"].size(), 1u);
  EXPECT_EQ(line["stations"][0]["verified"], 2);
  EXPECT_EQ(line["stations"][0]["failed"], 1);

  // The file replaced by another trail (a restored backup, a new line): the new one is read.
  std::filesystem::remove(db);
  std::filesystem::remove(db + "-wal");
  std::filesystem::remove(db + "-shm");
  WriteAttempts(db, "s2", 1, 0);
  ASSERT_TRUE(test::WaitUntil([&] {
    auto r = client.Get("/api/line");
    if (!r || r->status != 200) return false;
    line = Json::parse(r->body);
    return line["stations"].size() == 1 && line["stations"][0]["name"] == "s2";
  }));

  // Or moved over it in one step, as an atomic replace does: the new file is read.
  const std::string other = dir.Path() + "/other.sqlite";
  WriteAttempts(other, "s3", 2, 0);
  std::filesystem::remove(db + "-wal");
  std::filesystem::remove(db + "-shm");
  std::filesystem::rename(other, db);
  ASSERT_TRUE(test::WaitUntil([&] {
    auto r = client.Get("/api/line");
    if (!r || r->status != 200) return false;
    line = Json::parse(r->body);
    return line["stations"].size() == 1 && line["stations"][0]["name"] == "s3";
  }));
  EXPECT_EQ(line["stations"][0]["verified"], 2);
}

TEST(DashboardServer, ADatabaseWithoutATrailIsRefused) {
  test::TempDir dir;
  const std::string db = dir.Path() + "/other.sqlite";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  std::unique_ptr<production::TrailReader> reader;
  std::string error;
  EXPECT_FALSE(production::OpenTrailReader(db, reader, error));
  EXPECT_NE(error.find("no production trail"), std::string::npos) << error;
}

TEST(DashboardServer, MalformedRequestsGetA4xxAndTheServerGoesOn) {
  test::TempDir dir;
  const std::string db = dir.Path() + "/trail.sqlite";
  WriteAttempts(db, "s1", 2, 0);
  Served served(Options(db));
  auto client = served.Client();
  const std::pair<std::string, int> cases[] = {
      {"/api/board", 400},
      {"/api/board?instance=x", 400},
      {"/api/board?instance=4294967296", 400},
      {"/api/board?instance=-1", 400},
      {"/api/board?serial=", 400},
      {"/api/board?serial=" + std::string(200, 'A'), 400},
      {"/api/board?serial=T000001&page=1001", 400},
      {"/api/board?serial=T000001&page=x", 400},
      {"/api/search", 400},
      {"/api/order?name=none", 404},  // this trail has no orders
      {"/api/nothing", 404},
      {"/nothing/%3Cscript%3E", 404},
      {"/api/board?serial=%FF%FE", 200},  // not UTF-8: no such serial, and no crash
  };
  for (const auto& [path, status] : cases) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    if (path.starts_with("/api/")) {
      EXPECT_TRUE(Json::accept(res->body)) << path;
    }
    // A path is shown escaped.
    EXPECT_EQ(res->body.find("<script>"), std::string::npos) << path;
  }
  auto post = client.Post("/api/line", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_GE(post->status, 400);
  EXPECT_LT(post->status, 500);

  // Not HTTP at all, on a socket of its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(served.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string garbage = "\x01\x02 not a request\r\n\r\n";
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  char reply[64] = {};
  const ssize_t n = ::read(fd, reply, sizeof reply - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 400");

  auto board = client.Get("/api/board?serial=T000001");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->status, 200);
  EXPECT_EQ(Json::parse(board->body)["attempts"].size(), 1u);
}

TEST(DashboardServer, PagesCarryAPolicyWithoutInlineScript) {
  test::TempDir dir;
  Served served(Options(dir.Path() + "/trail.sqlite"));
  auto client = served.Client();
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  // One script element, and it has a source of its own.
  std::size_t scripts = 0;
  for (auto at = page->body.find("<script"); at != std::string::npos;
       at = page->body.find("<script", at + 1)) {
    ++scripts;
    EXPECT_EQ(page->body.compare(at, 21, "<script src=\"/app.js\""), 0);
  }
  EXPECT_EQ(scripts, 1u);
  auto script = client.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The page's script never hands text to the parser.
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(script->body.find("document.write"), std::string::npos);
}

TEST(DashboardServer, AnAddressForOtherMachinesNeedsAToken) {
  test::TempDir dir;
  DashboardServer server(Options(dir.Path() + "/trail.sqlite", std::nullopt, "127.0.0.2"));
  std::string error;
  EXPECT_FALSE(server.Bind(error));
  EXPECT_NE(error.find("--token-file"), std::string::npos) << error;
}

TEST(DashboardServer, TheTokenOpensTheLineAsBearerOrThroughTheOneTimeLink) {
  test::TempDir dir;
  const std::string db = dir.Path() + "/trail.sqlite";
  WriteAttempts(db, "s1", 1, 0);
  Served served(Options(db, kToken, "127.0.0.2"), "127.0.0.2");
  auto client = served.Client();

  auto refused = client.Get("/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("A token is needed"), std::string::npos);
  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong-token-0123456789"}},
        httplib::Headers{{"Authorization", std::string("Basic ") + kToken}},
        httplib::Headers{{"Cookie", "kl80x_session=0123"}}}) {
    auto res = client.Get("/api/line", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body.find("T000001"), std::string::npos);
  }
  auto bearer = client.Get("/api/line", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);

  const std::string once = served.Server().OneTimeLoginPath();
  auto login = client.Get(once);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  const std::string session = cookie.substr(0, cookie.find(';'));
  auto withCookie = client.Get("/api/line", {{"Cookie", session}});
  ASSERT_TRUE(withCookie);
  EXPECT_EQ(withCookie->status, 200);
  auto again = client.Get(once);  // the link works once
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);

  auto posted =
      client.Post("/login", std::string("token=") + kToken, "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  auto wrong = client.Post("/login", "token=nope", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

// /api/events read on a thread of its own until the server ends it or the test does. A plain
// socket, so that the test can end it from its own thread with shutdown().
class EventStream {
 public:
  explicit EventStream(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "cannot ask for the event stream";
      ended_ = true;
      return;
    }
    thread_ = std::thread([this] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        if (status_ == 0 && text_.size() >= 12) status_ = std::atoi(text_.substr(9, 3).c_str());
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
    });
  }
  ~EventStream() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  bool Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The data of every "trail" event so far.
  std::vector<Json> Events() {
    std::lock_guard lock(mutex_);
    std::vector<Json> events;
    constexpr std::string_view kEvent = "event: trail\ndata: ";
    for (std::size_t at = 0; (at = text_.find(kEvent, at)) != std::string::npos;) {
      at += kEvent.size();
      const std::size_t end = text_.find("\n\n", at);
      if (end == std::string::npos) break;
      events.push_back(Json::parse(text_.substr(at, end - at)));
    }
    return events;
  }

 private:
  int fd_;
  std::mutex mutex_;
  int status_ = 0;
  bool ended_ = false;
  std::string text_;
  std::thread thread_;
};

TEST(DashboardServer, EventStreamsTellEveryChangeOfTheTrailAndAreBounded) {
  test::TempDir dir;
  const std::string db = dir.Path() + "/trail.sqlite";
  WriteAttempts(db, "s1", 1, 0);
  auto served = std::make_unique<Served>(Options(db));

  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(std::make_unique<EventStream>(served->Port()));
  for (auto& s : streams) {
    ASSERT_TRUE(test::WaitUntil([&] { return !s->Events().empty(); }));
    EXPECT_EQ(s->Status(), 200);
    EXPECT_EQ(s->Events().back()["database"]["ok"], true);
  }
  // Every stream is taken: the next one is turned away, and the page polls instead.
  auto client = served->Client();
  auto refused = client.Get("/api/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(Json::parse(refused->body)["database"]["ok"], true);

  // A station finishes a board: every stream hears of it.
  const auto last = [](EventStream& s) { return s.Events().back()["version"].get<int>(); };
  std::vector<int> before;
  for (auto& s : streams) before.push_back(last(*s));
  WriteAttempts(db, "s1", 1, 0);
  for (std::size_t i = 0; i < streams.size(); ++i)
    EXPECT_TRUE(test::WaitUntil([&] { return last(*streams[i]) > before[i]; })) << i;

  // The file gone: told as the database lost.
  std::filesystem::rename(db, db + ".away");
  EXPECT_TRUE(
      test::WaitUntil([&] { return streams[0]->Events().back()["database"]["ok"] == false; }));
  std::filesystem::rename(db + ".away", db);
  EXPECT_TRUE(
      test::WaitUntil([&] { return streams[0]->Events().back()["database"]["ok"] == true; }));

  // A closed stream's place is given again.
  streams.pop_back();
  ASSERT_TRUE(test::WaitUntil([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EventStream again(served->Port());
    return test::WaitUntil([&] { return again.Status() != 0 || again.Ended(); }) &&
           again.Status() == 200;
  }));

  // Stopping the server ends the open streams rather than waiting on them.
  served.reset();
  for (auto& s : streams) EXPECT_TRUE(test::WaitUntil([&] { return s->Ended(); }));
}

TEST(DashboardServer, FiftyClientsPollingAtOnceAreAllServed) {
  test::TempDir dir;
  const std::string db = dir.Path() + "/trail.sqlite";
  WriteAttempts(db, "s1", 20, 2);
  Served served(Options(db));
  constexpr int kClients = 50, kPolls = 10;
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = served.Client();
      for (int i = 0; i < kPolls; ++i) {
        auto res = client.Get(c % 2 ? "/api/line" : "/api/order");
        if (res && res->status == 200)
          ++answered;
        else
          ++failed;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kPolls);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kl80x::dashboard
