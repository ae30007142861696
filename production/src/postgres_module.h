// SPDX-License-Identifier: MIT
// The boundary between a program and the PostgreSQL store module: the module holds the
// PostgreSQL dialect of the store and of the trail's read-only connection, and alone links libpq,
// so that a program loads libpq only when it is given a PostgreSQL URL. The program and the
// module pass C++ objects across it, so a module is used only when it comes from the same
// version of this project with the same interface version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sql.h"
#include "trail_db.h"

namespace kl80x::production::detail {

// Raised whenever a type or function named below, or a class whose objects cross (AuditStore,
// SqlConnection, ReadOnlyDatabase, StoreOptions, SerialPattern), changes its shape.
inline constexpr std::uint32_t kPostgresModuleInterface = 2;

// The file names of the module and the Debian package that installs it.
inline constexpr const char* kPostgresModuleFile = "kl80x-postgresql.so";
inline constexpr const char* kPostgresModulePackage = "kl80x-postgresql";

// The C name of the module's one entry, which returns its PostgresModule.
inline constexpr const char* kPostgresModuleEntry = "kl80x_postgresql_module";

// What the module takes from the program: the one store algorithm, which stays in the program.
struct PostgresHost {
  Result<std::unique_ptr<AuditStore>> (*openSqlStore)(std::unique_ptr<SqlConnection> connection,
                                                      const StoreOptions& options);
};

// What the module gives. `interfaceVersion` and `version` come first and keep their place in every
// version, so that a program can read them from any module before it uses anything else.
struct PostgresModule {
  std::uint32_t interfaceVersion;  // kPostgresModuleInterface of the module's build
  const char* version;             // the project version of the module's build
  // Called once before the two below, with a host that lives as long as the process.
  void (*bind)(const PostgresHost* host);
  Result<std::unique_ptr<AuditStore>> (*openStore)(const std::string& url,
                                                   const StoreOptions& options);
  std::unique_ptr<ReadOnlyDatabase> (*openReadOnly)(const std::string& url, std::string& error);
};

using PostgresModuleEntry = const PostgresModule* (*)();

}  // namespace kl80x::production::detail
