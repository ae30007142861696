// SPDX-License-Identifier: MIT
// The routes. Every page is the same static shell whose script fetches the JSON and shows each
// value with textContent; no value from the database is ever put into markup by the server.
// One subject: the routes, each with its guard and its answer.
#include "kl80x/dashboard/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <thread>

#include "assets.h"
#include "change_feed.h"
#include "kl80x/dashboard/views.h"
#include "kl80x/production/text.h"
#include "trail_source.h"

namespace kl80x::dashboard {
namespace {

using production::TrailReader;

// Enough workers that 50 pollers and a few slow clients never wait on each other for long.
constexpr std::size_t kWorkers = 16;
// At most this many pages follow the trail's changes at once; each holds a worker while it does,
// so they take at most half of them, and a page turned away polls instead.
constexpr std::size_t kMaxStreams = kWorkers / 2;
// A stream with no change says it is still there this often: writing is how a page that left is
// noticed and its place given back.
constexpr auto kStreamKeepAlive = std::chrono::seconds(2);
// The line's JSON is built at most this often however many pages poll it.
constexpr auto kLineCacheFor = std::chrono::milliseconds(500);
// Shorter than the two seconds between a page's requests, so a single page gets a new answer each
// time while several pages share one.
constexpr auto kOrderCacheFor = std::chrono::milliseconds(1500);
// Order names from requests become cache keys, so without a limit each new name would make the map
// grow.
constexpr std::size_t kMaxCached = 64;
constexpr std::size_t kMaxParameter = production::kMaxSearchText;
constexpr const char* kSessionCookie = "kl80x_session";

// The policy allows scripts and styles from this server's own addresses only. Inline ones would
// not run, which is why they are served as /app.js and /style.css. With no-store the browser keeps
// no copy, so reuse of answers happens in ServeCached() alone.
const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cache-Control", "no-store"},
};

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(BrowserJson(body), "application/json; charset=utf-8");
}

void BadRequest(httplib::Response& res, const std::string& why) {
  SendJson(res, 400, ErrorJson(why, true));
}

// A parameter that is there, not empty and not too long; nullopt (and a 400 sent) otherwise.
// `present` says whether it was given at all.
std::optional<std::string> TextParameter(const httplib::Request& req, httplib::Response& res,
                                         const char* name, bool& present) {
  // There are three outcomes: absent gives nullopt with `present` false and nothing sent; refused
  // gives nullopt with `present` true and the 400 sent; otherwise the value. A caller must test
  // `present` to know whether an answer has already been written.
  present = req.has_param(name);
  if (!present) return std::nullopt;
  std::string value = req.get_param_value(name);
  if (value.empty() || value.size() > kMaxParameter) {
    BadRequest(res, std::string("the parameter ") + name + " must hold 1 to " +
                        std::to_string(kMaxParameter) + " characters");
    return std::nullopt;
  }
  return value;
}

// A decimal number up to `max`; nullopt (and a 400 sent) for anything else.
std::optional<std::uint64_t> NumberParameter(const httplib::Request& req, httplib::Response& res,
                                             const char* name, std::uint64_t max) {
  // An absent parameter reads as empty text and is refused below, so callers with an optional
  // number ask has_param() first.
  const std::string text = req.get_param_value(name);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or space for an unsigned value and stops at the first other
  // character: "12a" yields 12 but leaves `end` before the "a", so it is refused. Twenty digits
  // are enough for the largest 64-bit value; one too large for 64 bits sets `ec`.
  if (text.empty() || text.size() > 20 || ec != std::errc() || end != text.data() + text.size() ||
      value > max) {
    BadRequest(res, std::string("the parameter ") + name + " must be a number from 0 to " +
                        std::to_string(max));
    return std::nullopt;
  }
  return value;
}

// Cuts the Cookie header at its semicolons and returns the first value under `name`, or an empty
// string. From "a=1; kl80x_session=abc" the first round takes "a=1", the second drops the leading
// space and returns "abc".
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest(header);
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    std::string_view part = rest.substr(0, semicolon);
    // Without a further semicolon `part` already holds all that was left, so `rest` becomes empty
    // and the loop ends.
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test makes part[name.size()] a valid index, and the "=" test keeps a longer name
    // such as kl80x_session2 from matching.
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return "";
}

}  // namespace

// The state behind DashboardServer, shared by the server's workers, the feed's poller and the
// thread that calls Stop(). Members are made from top to bottom and destroyed in reverse, and
// several rely on that order.
struct DashboardServer::Impl {
  // The address is read from the member, since `o` has been moved from by then; `options` must
  // stay declared before `trail`.
  explicit Impl(ServerOptions o) : options(std::move(o)), trail(options.databaseUrl) {}

  void Routes();
  bool Authorized(const httplib::Request& req) const;
  void Refuse(const httplib::Request& req, httplib::Response& res) const;
  // Runs `query`, answering 503 when the trail cannot be reached and 404 when it holds no such
  // thing; true when `query` succeeded and the caller answers.
  bool Query(httplib::Response& res, const std::function<bool(TrailReader&, std::string&)>& query,
             const char* notFound);
  void Line(httplib::Response& res);
  void Order(const httplib::Request& req, httplib::Response& res);
  void Board(const httplib::Request& req, httplib::Response& res);
  void Search(const httplib::Request& req, httplib::Response& res);
  void Login(const httplib::Request& req, httplib::Response& res);
  void Events(httplib::Response& res);
  std::optional<std::string> TrailSignature();

  ServerOptions options;
  TrailSource trail;
  // Declared after the trail, which its poller reads: on destruction the feed joins the poller
  // while the trail still exists.
  ChangeFeed feed{[this] { return TrailSignature(); }, kMaxStreams};
  httplib::Server server;  // after the feed: its streams hold the feed's tickets
  Sessions sessions;
  OneTimeLogin once;
  // 0 until Bind() has run, then the port in use, or -1 when binding failed.
  int port = 0;
  // Set by Stop() and never cleared, so a stopped server cannot be run again.
  std::atomic<bool> stopping{false};
  // True while Run() is inside listen_after_bind(); Stop() reads it to know whether there is a
  // start to wait for.
  std::atomic<bool> running{false};

  // Answers kept for a moment, by request, so that many pages polling the same view cost one
  // query: the ones waiting for an answer being built take it when it is there.
  struct Cached {
    // Taken before the answer is built, so the time the query needs counts towards its age.
    std::chrono::steady_clock::time_point at;
    int status = 0;
    std::string body;
  };
  void ServeCached(const std::string& key, std::chrono::milliseconds keep, httplib::Response& res,
                   const std::function<void(httplib::Response&)>& build);
  // Guards `cache` and is held while an answer is built.
  std::mutex cacheMutex;
  std::map<std::string, Cached> cache;
};

// Answers from the cache while the entry under `key` is younger than `keep`, otherwise runs
// `build` first. With 500 ms, an entry 499 ms old is served and one 500 ms old is rebuilt. The
// mutex stays locked during `build`, so `build` must not call ServeCached() itself: std::mutex is
// not recursive.
void DashboardServer::Impl::ServeCached(const std::string& key, std::chrono::milliseconds keep,
                                        httplib::Response& res,
                                        const std::function<void(httplib::Response&)>& build) {
  std::lock_guard lock(cacheMutex);
  // Read after the lock is taken, so the time spent waiting for another request's answer is
  // included in the comparison.
  const auto now = std::chrono::steady_clock::now();
  auto it = cache.find(key);
  if (it == cache.end() || now - it->second.at >= keep) {
    // An expired entry is overwritten in place and needs no room; only a new key does. With 64
    // entries held, the 65th key pushes one out.
    if (it == cache.end() && cache.size() >= kMaxCached) {
      // Bounded: what is oldest goes first.
      auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      });
      cache.erase(oldest);
    }
    // The answer is built aside because only its status and body are kept; a header set by `build`
    // would not reach the client. A 404 or 503 is kept like a success, so polling during an outage
    // does not ask the trail each time.
    httplib::Response fresh;
    build(fresh);
    // If `build` throws, this is not reached and no half-made answer is stored.
    it = cache.insert_or_assign(key, Cached{now, fresh.status, fresh.body}).first;
  }
  res.status = it->second.status;
  res.set_content(it->second.body, "application/json; charset=utf-8");
}

// Without a token everyone is let in; Bind() refuses that setting for addresses where NeedsToken()
// holds. With one, either the token in the header or a session opened by Login() will do.
bool DashboardServer::Impl::Authorized(const httplib::Request& req) const {
  if (!options.token) return true;
  const std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The header must be longer than the prefix, so "Bearer " with nothing after it never gets as
  // far as the comparison.
  if (authorization.size() > kBearer.size() &&
      std::string_view(authorization).substr(0, kBearer.size()) == kBearer &&
      ConstantTimeEqual(std::string_view(authorization).substr(kBearer.size()), *options.token))
    return true;
  // A browser sends no Authorization header of its own when it opens a page, so pages come in by
  // the cookie. CookieValue() gives an empty string when there is none.
  const std::string session = CookieValue(req, kSessionCookie);
  return !session.empty() && sessions.Valid(session);
}

void DashboardServer::Impl::Refuse(const httplib::Request& req, httplib::Response& res) const {
  res.status = 401;
  res.set_header("WWW-Authenticate", "Bearer realm=\"kl80x-dashboard\"");
  // Scripts get JSON they can read, while a person opening a page gets the login form at that same
  // address. A failed login also ends here and shows the form again.
  if (req.path.starts_with("/api/")) {
    SendJson(res, 401, ErrorJson("a token is needed: Authorization: Bearer TOKEN", true));
  } else {
    res.set_content(std::string(kLoginPage), "text/html; charset=utf-8");
  }
}

bool DashboardServer::Impl::Query(httplib::Response& res,
                                  const std::function<bool(TrailReader&, std::string&)>& query,
                                  const char* notFound) {
  std::string error;
  // On success nothing is written to `res`, so the caller must answer; on false the answer is
  // complete and the caller must leave it alone.
  switch (trail.With(query, error)) {
    case TrailOutcome::Ok:
      return true;
    case TrailOutcome::NotFound:
      SendJson(res, 404, ErrorJson(notFound, true));
      return false;
    case TrailOutcome::Unreachable:
      // The one ErrorJson() call with false as its second argument: here the trail itself failed,
      // not the request.
      SendJson(res, 503, ErrorJson(error, false));
      return false;
  }
  return false;
}

// All pages share the one key, as this answer depends on no parameter.
void DashboardServer::Impl::Line(httplib::Response& res) {
  ServeCached("line", kLineCacheFor, res, [this](httplib::Response& fresh) {
    std::vector<production::StationSummary> stations;
    bool hasOrders = false;
    if (Query(
            fresh,
            [&](TrailReader& r, std::string& error) {
              // The reader is at hand only inside this callback, so the column check is made here
              // and its result carried out for LineJson().
              hasOrders = !r.Columns().order.empty();
              return r.Stations(5, stations, error);
            },
            "no such line"))
      SendJson(fresh, 200, LineJson(stations, hasOrders, Clock::now()));
  });
}

// The name is optional: without it the reader gets nullopt in place of an order.
void DashboardServer::Impl::Order(const httplib::Request& req, httplib::Response& res) {
  bool present = false;
  const std::optional<std::string> name = TextParameter(req, res, "name", present);
  // Returning before the cache is touched keeps refused names from taking up entries.
  if (present && !name) return;
  // A summary reads the whole order; the page asks again every two seconds.
  ServeCached(
      name ? "order=" + *name : "order", kOrderCacheFor, res, [&](httplib::Response& fresh) {
        production::YieldSummary yield;
        production::OrderSummary summary;
        if (Query(
                fresh,
                [&](TrailReader& r, std::string& error) {
                  // The yield is asked for only when the order was read; a failure of either ends
                  // in Query()'s error answer, so the two are never shown half filled.
                  return r.Order(name, summary, error) && r.Yield({.order = name}, yield, error);
                },
                "the trail holds no such order"))
          SendJson(fresh, 200, OrderJson(name, yield.total, summary));
      });
}

// Finds a board by serial, or by instance with an optional station. A serial wins: when it is
// given, instance and station are not looked at. Each request goes to the trail, without the
// cache.
void DashboardServer::Impl::Board(const httplib::Request& req, httplib::Response& res) {
  production::BoardQuery query;
  bool present = false;
  query.serial = TextParameter(req, res, "serial", present);
  if (present && !query.serial) return;
  if (!present) {
    if (!req.has_param("instance")) {
      BadRequest(res, "a board is asked for by serial=… or instance=…");
      return;
    }
    // The limit is 4294967295, the largest 32-bit value, so the cast below loses nothing.
    const auto instance =
        NumberParameter(req, res, "instance", std::numeric_limits<std::uint32_t>::max());
    if (!instance) return;
    query.instance = static_cast<std::uint32_t>(*instance);
    // `present` is used again here, now for the station; absent leaves query.station empty, and
    // only a refused value returns.
    query.station = TextParameter(req, res, "station", present);
    if (present && !query.station) return;
  }
  // Pages count from 0, which is also what a request without the parameter gets.
  std::size_t page = 0;
  if (req.has_param("page")) {
    const auto p = NumberParameter(req, res, "page", 1000);
    if (!p) return;
    page = static_cast<std::size_t>(*p);
  }
  std::vector<production::TrailRow> rows;
  bool more = false;
  if (Query(
          res,
          [&](TrailReader& r, std::string& error) {
            return r.Board(query, page, rows, more, error);
          },
          ""))
    SendJson(res, 200, BoardJson(rows, page, more));
}

void DashboardServer::Impl::Search(const httplib::Request& req, httplib::Response& res) {
  bool present = false;
  const std::optional<std::string> prefix = TextParameter(req, res, "serial", present);
  // An absent parameter has had no answer yet, so it is sent here; a refused one was answered by
  // TextParameter(). The next line returns in both cases.
  if (!present) BadRequest(res, "a search needs serial=…");
  if (!prefix) return;
  std::vector<production::TrailRow> rows;
  if (Query(
          res,
          [&](TrailReader& r, std::string& error) {
            // There is no page parameter: a search yields one page of rows, and a longer prefix
            // narrows it.
            return r.Search(*prefix, production::kMaxRowsPerPage, rows, error);
          },
          ""))
    SendJson(res, 200, SearchJson(*prefix, rows));
}

void DashboardServer::Impl::Login(const httplib::Request& req, httplib::Response& res) {
  // Without a configured token this is false, so no session is opened. httplib passes HEAD
  // requests to Get handlers too; the method test keeps such a request from using the one-time
  // secret.
  const bool ok =
      options.token &&
      ((req.method == "GET" && req.has_param("once") && once.Use(req.get_param_value("once"))) ||
       (req.method == "POST" && req.has_param("token") &&
        ConstantTimeEqual(req.get_param_value("token"), *options.token)));
  if (!ok) {
    Refuse(req, res);
    return;
  }
  // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it off requests that other
  // sites start. With no expiry given, it lasts for the browser's session.
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + sessions.Open() +
                                   "; Path=/; HttpOnly; SameSite=Strict");
  // 303 makes the browser follow with a GET, so reloading does not post the token again, and the
  // address no longer shows the one-time secret.
  res.set_redirect("/", 303);
}

// The line's counts per station and result: an attempt begun or finished changes them. The
// (station, result) index answers it alone.
std::optional<std::string> DashboardServer::Impl::TrailSignature() {
  // Runs on the feed's poller. A station S1 with 12 attempts of result ok gives the line "S1",
  // then "ok", a tab and 12; one more attempt makes it 13 and the text differs.
  std::vector<production::StationSummary> stations;
  std::string error;
  if (trail.With([&](TrailReader& r, std::string& e) { return r.Stations(0, stations, e); },
                 error) != TrailOutcome::Ok)
    return std::nullopt;
  // The feed compares the text as a whole, so the order of stations and results is part of it.
  std::string signature;
  for (const production::StationSummary& s : stations) {
    signature += s.station + '\n';
    for (const auto& [result, n] : s.results) signature += result + '\t' + std::to_string(n) + '\n';
  }
  return signature;
}

// A stream of server-sent events: a "trail" event at once and after every change, a comment
// line while nothing changes. The page fetches the line when told.
void DashboardServer::Impl::Events(httplib::Response& res) {
  std::optional<ChangeFeed::Ticket> ticket = feed.Join();
  if (!ticket) {
    SendJson(res, 503,
             ErrorJson("every event stream is taken (" + std::to_string(kMaxStreams) +
                           "): poll /api/line instead",
                       true));
    return;
  }
  // httplib keeps the provider in a std::function, which must be copyable, while a ticket can only
  // be moved; hence the shared pointer. Both callbacks hold it, and the place is given back when
  // the last of them is destroyed.
  auto held = std::make_shared<ChangeFeed::Ticket>(std::move(*ticket));
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, held, seen = std::numeric_limits<std::uint64_t>::max()](
          std::size_t, httplib::DataSink& sink) mutable {
        // `seen` starts at the largest 64-bit value, which no version reaches, so the first wait
        // returns at once, with version 0 if the poller has read nothing yet. After that it blocks
        // until a change or the keep-alive time.
        const std::optional<ChangeFeed::Change> change = feed.Wait(seen, kStreamKeepAlive);
        if (!change) {
          // The feed is stopping: done() closes the chunked body properly, and true tells httplib
          // that this was no failure.
          sink.done();
          return true;
        }
        std::string text;
        if (change->version == seen) {
          text = ": nothing new\n\n";
        } else {
          // Tells the browser to wait 2000 ms before it reconnects. Once is enough, as it
          // remembers the value for the stream.
          if (seen == std::numeric_limits<std::uint64_t>::max()) text = "retry: 2000\n";
          seen = change->version;
          // The empty line at the end is what makes the browser deliver the event.
          text += "event: trail\ndata: " +
                  BrowserJson(Json{{"version", change->version},
                                   {"database", {{"ok", change->databaseOk}}}}) +
                  "\n\n";
        }
        // write() returns false once the client is gone; passed on, that ends the stream and frees
        // its place.
        return sink.write(text.data(), text.size());
      },
      [held](bool) {});
}

// Called by Bind() before listening starts, so the settings and routes are in place before the
// first request.
void DashboardServer::Impl::Routes() {
  server.set_default_headers(kSecurityHeaders);
  server.set_keep_alive_max_count(1);  // a poller does not hold a worker between its polls
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // In bytes; the login form is the only body a route reads.
  server.set_payload_max_length(4096);
  // httplib takes ownership of the pool and deletes it when listening ends.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // One check ahead of all routes, so a new route is guarded without further work. /login must
    // stay open or nobody could log in, and the style is open beside it.
    if (req.path == "/login" || req.path == "/style.css" || Authorized(req))
      return httplib::Server::HandlerResponse::Unhandled;
    Refuse(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // httplib comes here for handlers' own error answers too. One that has a body is finished;
        // without this test a 404 for an unknown order would turn into "no such endpoint".
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (req.path.starts_with("/api/")) {
          SendJson(res, res.status, ErrorJson("no such endpoint", true));
        } else {
          // httplib has already decoded the path, so %3C arrives as a less-than sign; it must be
          // escaped before it goes into the page.
          res.set_content("<!doctype html><title>Not here</title><p>Nothing is served at " +
                              production::EscapeMarkup(req.path) +
                              ".</p><p><a href=\"/\">The line</a></p>",
                          "text/html; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // The exception's text is not passed on; the client gets this fixed sentence.
        SendJson(res, 500, ErrorJson("the request could not be answered", true));
      });
  const auto shell = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kIndexHtml), "text/html; charset=utf-8");
  };
  for (const char* page : {"/", "/order", "/orders", "/board", "/search"}) server.Get(page, shell);
  server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAppJs), "text/javascript; charset=utf-8");
  });
  server.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kStyleCss), "text/css; charset=utf-8");
  });
  server.Get("/api/line", [this](const httplib::Request&, httplib::Response& res) { Line(res); });
  server.Get("/api/events",
             [this](const httplib::Request&, httplib::Response& res) { Events(res); });
  server.Get("/api/orders", [this](const httplib::Request&, httplib::Response& res) {
    ServeCached("orders", kOrderCacheFor, res, [this](httplib::Response& fresh) {
      std::vector<production::OrderListing> orders;
      bool hasOrders = false;
      if (Query(
              fresh,
              [&](TrailReader& r, std::string& error) {
                hasOrders = !r.Columns().order.empty();
                return r.Orders(orders, error);
              },
              ""))
        SendJson(fresh, 200, OrdersJson(orders, hasOrders));
    });
  });
  server.Get("/api/order",
             [this](const httplib::Request& req, httplib::Response& res) { Order(req, res); });
  server.Get("/api/board",
             [this](const httplib::Request& req, httplib::Response& res) { Board(req, res); });
  server.Get("/api/search",
             [this](const httplib::Request& req, httplib::Response& res) { Search(req, res); });
  // One handler for both methods; Login() tells them apart by req.method.
  const auto login = [this](const httplib::Request& req, httplib::Response& res) {
    Login(req, res);
  };
  server.Get("/login", login);
  server.Post("/login", login);
}

// Making the Impl already starts the feed's poller. A thread inherits the signal mask of its
// maker, so a program that blocks signals must do so before this, as main() does.
DashboardServer::DashboardServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop() does not wait for Run() to return, so the caller must see to that before destroying the
// server.
DashboardServer::~DashboardServer() {
  Stop();
}

bool DashboardServer::Bind(std::string& error) {
  const ServerOptions& o = impl_->options;
  // Checked before anything is bound, so a refused setting never opens a port.
  if (NeedsToken(o.listen) && !o.token) {
    error = "--listen " + o.listen.host +
            " serves other machines: give a --token-file (only 127.0.0.1 and ::1 are served "
            "without one)";
    return false;
  }
  impl_->Routes();
  // Port 0 asks the system for any free port; httplib returns the one it got, or a negative number
  // on failure.
  if (o.listen.port == 0) {
    impl_->port = impl_->server.bind_to_any_port(o.listen.host);
  } else if (impl_->server.bind_to_port(o.listen.host, o.listen.port)) {
    impl_->port = o.listen.port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0) {
    error = "cannot listen on " + o.listen.host + ":" + std::to_string(o.listen.port) +
            " (in use, or not an address of this machine)";
    return false;
  }
  return true;
}

int DashboardServer::Port() const {
  return impl_->port;
}

std::string DashboardServer::OneTimeLoginPath() const {
  return impl_->options.token ? "/login?once=" + impl_->once.Secret() : "";
}

// Blocks until Stop() or a failure. A Stop() that came first makes it return true without
// listening.
bool DashboardServer::Run() {
  if (impl_->stopping) return true;
  impl_->running = true;
  const bool ok = impl_->server.listen_after_bind();
  impl_->running = false;
  // An end that was asked for counts as success whatever httplib returns.
  return ok || impl_->stopping;
}

// May be called from another thread and more than once: main()'s signal thread calls it, then the
// destructor. The wait for a starting Run() is at most 200 times 10 ms, two seconds.
void DashboardServer::Stop() {
  // Set before the loop below reads `running`, so a Run() that begins later sees it and returns at
  // once.
  impl_->stopping = true;
  impl_->feed.Stop();  // the streams end, so that the workers can be joined
  // A Run() that has begun but not yet started listening would miss a single stop().
  for (int i = 0; i < 200 && impl_->running && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->server.stop();
}

}  // namespace kl80x::dashboard
