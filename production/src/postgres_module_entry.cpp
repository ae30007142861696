// SPDX-License-Identifier: MIT
// The PostgreSQL store module's entry: the dialects of postgres_store.cpp and
// trail_db_postgres.cpp, which run the program's store algorithm through the host it is bound to.
#include <atomic>

#include "kl80x/version.h"
#include "postgres_module.h"
#include "stores.h"

namespace kl80x::production::detail {
namespace {

// The program's side, set once by bind before any store is opened; the module has no other
// state.
std::atomic<const PostgresHost*> boundHost{nullptr};

void Bind(const PostgresHost* host) {
  boundHost.store(host, std::memory_order_release);
}

}  // namespace

// postgres_store.cpp hands its connection to the algorithm by this name.
Result<std::unique_ptr<AuditStore>> OpenSqlStore(std::unique_ptr<SqlConnection> connection,
                                                 const StoreOptions& options) {
  const PostgresHost* host = boundHost.load(std::memory_order_acquire);
  if (!host) return Failed("the PostgreSQL store module was used before it was bound");
  return host->openSqlStore(std::move(connection), options);
}

}  // namespace kl80x::production::detail

extern "C" __attribute__((visibility("default"))) const kl80x::production::detail::PostgresModule*
kl80x_postgresql_module() {
  namespace d = kl80x::production::detail;
  static const d::PostgresModule module{
      .interfaceVersion = d::kPostgresModuleInterface,
      .version = kl80x::kProjectVersion.data(),  // a literal, so it ends in NUL
      .bind = d::Bind,
      .openStore = d::OpenPostgresStore,
      .openReadOnly = d::OpenReadOnlyPostgres,
  };
  return &module;
}
