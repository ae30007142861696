// SPDX-License-Identifier: MIT
// A real PostgreSQL server for tests, made from Debian's postgresql packages in a temporary
// directory: initdb, then pg_ctl start with a Unix socket in that directory and no TCP port.
#pragma once

#include <string>
#include <vector>

namespace kl80x::test {

class PostgresServer {
 public:
  PostgresServer();
  // Stops the server with "pg_ctl stop -m fast" and removes its directory.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Creates the cluster and starts the server, waiting until it accepts connections. As root,
  // initdb and pg_ctl run as the "postgres" user (they refuse to run as root) in a directory that
  // user owns. `durable` false turns fsync off, which tests want and benchmarks do not. False,
  // with `error` holding the tools' output, when it cannot be started.
  // After Stop() it starts the same cluster again, on the same socket, with its databases.
  bool Start(std::string& error, bool durable = false);
  // Stops the server ("pg_ctl stop -m fast"), ending every session, as a restart does. False,
  // with `error` set, when it cannot be stopped from this process.
  bool Stop(std::string& error);
  bool Running() const { return running_; }

  // Stops the server as a crash or a power cut would ("pg_ctl stop -m immediate": no checkpoint,
  // every session cut), and starts it again on the same data, waiting until it accepts
  // connections. POSIX hosts only.
  bool StopImmediately();
  bool StartAgain(std::string& error);

  // Creates a fresh empty database and returns its URL, "postgresql:///NAME?host=DIR&user=USER".
  // Empty, with `error` set, when the server refuses.
  std::string NewDatabase(std::string& error);

  // The URL of the server's own "postgres" database.
  std::string AdminUrl() const { return Url("postgres"); }

 private:
  std::string Url(const std::string& database) const;
  // Runs a program of the server's bin folder, as the postgres user when root; its output goes
  // to the log file. Returns the exit status (-1 when it could not be run).
  int RunTool(const std::string& tool, const std::vector<std::string>& args);
  std::string LogTail() const;

  std::string dir_;  // owned by the user the tools run as; holds data/, the socket and the log
  std::string user_;
  bool running_ = false;
  bool created_ = false;  // initdb has made the cluster
  int databases_ = 0;
};

}  // namespace kl80x::test
