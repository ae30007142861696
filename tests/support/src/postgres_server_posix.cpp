// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "kl80x/test/postgres_server.h"

// Runs a private PostgreSQL server for tests, reached through a Unix socket in its own temporary
// directory. Start creates the directory, hands it to the service user when running as root, runs
// initdb and then pg_ctl; after that NewDatabase returns the URL of a fresh database on each call.
// RunTool runs the server's tools and appends their output to tools.log, which the error messages
// quote. dir_, created_ and running_ record how far the setup has got, so that Start can be
// repeated after a stop or a failure.
extern char** environ;

namespace kl80x::test {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin/";
constexpr const char* kServiceUser = "postgres";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

PostgresServer::PostgresServer() = default;

PostgresServer::~PostgresServer() {
  // Stopped first, since the server still uses the files that are deleted below.
  if (running_) RunTool("pg_ctl", {"stop", "-D", dir_ + "/data", "-m", "fast", "-w"});
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// The URL names no host before the database; libpq takes the directory in the host parameter as
// the place of the Unix socket.
std::string PostgresServer::Url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=" + user_;
}

// Returns the tool's exit code, or -1 when it could not be started or was ended by a signal.
int PostgresServer::RunTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // initdb and the server refuse to run as root, so a root caller goes through runuser.
  if (::geteuid() == 0) argv = {"runuser", "-u", kServiceUser, "--"};
  argv.push_back(kBinDir + tool);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // argv must be complete by now: the pointers lead into its strings, and another push_back could
  // move them.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  // Opened here and inherited, so that the tool can write to it even as a user who could not open
  // the file.
  const int log =
      ::open((dir_ + "/tools.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tools look at their working directory, which the postgres user may not be able to enter.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (log >= 0) ::close(log);
  if (rc != 0 || pid <= 0) return -1;
  int status = 0;
  // A signal may interrupt the wait with EINTR; giving up then would leave the child unreaped and
  // its status unknown.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PostgresServer::LogTail() const {
  std::string text = FileText(dir_ + "/tools.log");
  if (text.size() > 4000) text.erase(0, text.size() - 4000);
  return text;
}

bool PostgresServer::Start(std::string& error, bool durable) {
  if (dir_.empty()) {
    // Under /tmp, like every test directory: the socket's path must fit a socket address.
    std::string pattern = "/tmp/kl80x-pg-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "cannot create " + pattern + ": " + std::strerror(errno);
      return false;
    }
    dir_ = pattern;
  }
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kServiceUser);
    if (pw == nullptr) {
      error = "running as root, and there is no \"postgres\" user to run the server as";
      return false;
    }
    // mkdtemp made the directory for root alone; without the change of owner the service user
    // could not create the data directory in it.
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error = "cannot give " + dir_ + " to the postgres user: " + std::strerror(errno);
      return false;
    }
    user_ = kServiceUser;
  } else {
    const passwd* pw = ::getpwuid(::geteuid());
    user_ = pw ? pw->pw_name : "postgres";
  }
  // Skipped on a restart: initdb refuses a data directory that is not empty, and the databases
  // made earlier are to be kept.
  if (!created_ && RunTool("initdb", {"-D", dir_ + "/data", "-A", "trust", "-U", user_, "-E",
                                      "UTF8", "--locale=C", "--no-sync"}) != 0) {
    error = "initdb failed:\n" + LogTail();
    return false;
  }
  created_ = true;
  // -k puts the socket in dir_, the same directory that Url names as the host.
  std::string options = "-k " + dir_ + " -c listen_addresses=''";
  // Faster, but commits already reported as done can be lost when the server is stopped abruptly,
  // as StopImmediately does.
  if (!durable) options += " -c fsync=off -c synchronous_commit=off";
  if (RunTool("pg_ctl", {"start", "-D", dir_ + "/data", "-w", "-t", "60", "-l",
                         dir_ + "/server.log", "-o", options}) != 0) {
    error = "pg_ctl start failed:\n" + LogTail() + FileText(dir_ + "/server.log");
    return false;
  }
  running_ = true;
  return true;
}

bool PostgresServer::Stop(std::string& error) {
  if (!running_) return true;
  if (RunTool("pg_ctl", {"stop", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60"}) != 0) {
    error = "pg_ctl stop failed:\n" + LogTail();
    return false;
  }
  running_ = false;
  return true;
}

// Immediate mode skips the clean shutdown, so the next start goes through crash recovery. running_
// stays true when pg_ctl fails.
bool PostgresServer::StopImmediately() {
  if (!running_) return false;
  running_ = RunTool("pg_ctl", {"stop", "-D", dir_ + "/data", "-m", "immediate", "-w"}) != 0;
  return !running_;
}

bool PostgresServer::StartAgain(std::string& error) {
  return Start(error);
}

std::string PostgresServer::NewDatabase(std::string& error) {
  // PQconnectdb returns an object even for a failed connection, and that one needs PQfinish too;
  // null means that memory ran out.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(AdminUrl().c_str()), PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = conn ? PQerrorMessage(conn.get()) : "out of memory";
    return "";
  }
  // The name is made here, never taken from outside.
  const std::string name = "test" + std::to_string(++databases_);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()), PQclear);
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    error = PQerrorMessage(conn.get());
    return "";
  }
  return Url(name);
}

}  // namespace kl80x::test
