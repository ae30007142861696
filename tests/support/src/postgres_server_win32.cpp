// SPDX-License-Identifier: MIT
// The PostgreSQL server of the Windows tests: Wine cannot start Debian's server, so the test
// fixture starts it on the Linux host (tests/support/postgres-fixture.sh) and names it in the
// file that $KL80X_TEST_POSTGRES_URL_FILE gives: TCP on 127.0.0.1, a SCRAM password role. This
// side only connects to it and makes fresh databases; the fixture stops it.
#include <libpq-fe.h>
#include <process.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "kl80x/test/postgres_server.h"

namespace kl80x::test {
namespace {

// A path of the Linux host as Wine sees it: its root is drive Z.
std::string HostPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  return path;
}

}  // namespace

PostgresServer::PostgresServer() = default;
PostgresServer::~PostgresServer() = default;

bool PostgresServer::Start(std::string& error, bool) {
  const char* file = std::getenv("KL80X_TEST_POSTGRES_URL_FILE");
  if (file == nullptr || file[0] == '\0') {
    error = "KL80X_TEST_POSTGRES_URL_FILE is not set (the Linux fixture names the server)";
    return false;
  }
  std::ifstream in(HostPath(file));
  std::getline(in, dir_);  // the admin URL
  if (dir_.empty()) {
    error = std::string("no server URL in ") + file + ": did the fixture start it?";
    return false;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(dir_.c_str()), PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = conn ? PQerrorMessage(conn.get()) : "out of memory";
    return false;
  }
  running_ = true;
  return true;
}

bool PostgresServer::Stop(std::string& error) {
  error = "the server of the Windows tests belongs to the Linux fixture and is not stopped here";
  return false;
}

// The admin URL with the database's name in place of "postgres".
std::string PostgresServer::Url(const std::string& database) const {
  const std::size_t slash = dir_.rfind('/');
  return dir_.substr(0, slash + 1) + database;
}

std::string PostgresServer::NewDatabase(std::string& error) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(dir_.c_str()), PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = conn ? PQerrorMessage(conn.get()) : "out of memory";
    return "";
  }
  // Names of this process's own: several test processes share the one server.
  const std::string name = "win" + std::to_string(::_getpid()) + "_" + std::to_string(++databases_);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()), PQclear);
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    error = PQerrorMessage(conn.get());
    return "";
  }
  return Url(name);
}

std::string PostgresServer::LogTail() const {
  return "";
}

int PostgresServer::RunTool(const std::string&, const std::vector<std::string>&) {
  return -1;
}

}  // namespace kl80x::test
