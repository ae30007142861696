// SPDX-License-Identifier: MIT
// The dashboard's web server: the pages, their script and style, and the JSON endpoints, over
// the trail opened read-only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kl80x/dashboard/access.h"

namespace kl80x::dashboard {

struct ServerOptions {
  std::string databaseUrl;
  ListenAddress listen{"127.0.0.1", 8080};
  std::optional<std::string> token;  // required when NeedsToken(listen)
};

class DashboardServer {
 public:
  explicit DashboardServer(ServerOptions options);
  ~DashboardServer();  // stops the server and joins its threads
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Binds the address. False with `error` for a missing token or an address that cannot be
  // bound. The database is not needed yet: the pages say when it cannot be reached.
  bool Bind(std::string& error);
  // The bound port (the one the system chose for port 0).
  int Port() const;
  // "/login?once=…", the path that opens a session once; empty without a token.
  std::string OneTimeLoginPath() const;
  // Serves until Stop(); false when serving failed.
  bool Run();
  // From any thread, also before Run().
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kl80x::dashboard
