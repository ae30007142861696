// SPDX-License-Identifier: MIT
// kl80x-dashboard: the production trail as a live web page for the people who run the line.
#include <pthread.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <thread>

#include "kl80x/dashboard/server.h"
#include "kl80x/version.h"

int main(int argc, char** argv) {
  using namespace kl80x::dashboard;
  CLI::App app{"Serve the production trail, read-only, as a live web page and JSON",
               "kl80x-dashboard"};
  std::string db, listen = "127.0.0.1:8080", tokenFile;
  app.add_option("--db", db, "postgresql://... or a SQLite file (sqlite:PATH or PATH)")->required();
  app.add_option("--listen", listen,
                 "HOST:PORT to serve on (default 127.0.0.1:8080; any other host needs a token)");
  app.add_option("--token-file", tokenFile,
                 "A file of this user, mode 600, holding the token that clients must present");
  app.set_version_flag("--version", std::string(kl80x::kProjectVersion));
  CLI11_PARSE(app, argc, argv);

  ServerOptions options;
  options.databaseUrl = db;
  std::string error;
  const auto address = ParseListen(listen, error);
  if (!address) {
    std::cerr << "kl80x-dashboard: " << error << "\n";
    return 2;
  }
  options.listen = *address;
  if (!tokenFile.empty()) {
    std::string token;
    if (!ReadTokenFile(tokenFile, token, error)) {
      std::cerr << "kl80x-dashboard: " << error << "\n";
      return 2;
    }
    options.token = token;
  }

  // The signals are taken by one thread of their own, which stops the server in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DashboardServer server(options);
  if (!server.Bind(error)) {
    std::cerr << "kl80x-dashboard: " << error << "\n";
    return 1;
  }
  const std::string host =
      address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  const std::string base = "http://" + host + ":" + std::to_string(server.Port());
  std::cout << "kl80x-dashboard: serving " << base << "/" << std::endl;
  if (options.token)
    std::cout << "kl80x-dashboard: one-time login link: " << base << server.OneTimeLoginPath()
              << std::endl;

  std::thread waiter([&server, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.Stop();
  });
  const bool ok = server.Run();
  // Served to its end without a signal (a failure): wake the waiter so it can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok ? 0 : 1;
}
