// SPDX-License-Identifier: MIT
// The program's side of the PostgreSQL store module: the module is looked for at fixed places
// computed from the program's own file, loaded the first time a PostgreSQL URL is opened, and
// used only when it comes from this very version. Until then libpq is not in the process.
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "kl80x/platform/loadable_module.h"
#include "kl80x/production/text.h"
#include "kl80x/version.h"
#include "postgres_module.h"
#include "stores.h"
#include "trail_db.h"

namespace kl80x::production::detail {
namespace {

// Names a module file to use instead of the places below, for tests that give a missing or
// foreign module. Not read in secure-execution mode (setuid), where the caller's environment
// is not trusted; the installed lookup never depends on it.
constexpr const char* kOverrideVariable = "KL80X_POSTGRESQL_MODULE";

// From the program's folder to the installed module's folder (set by the build from the install
// layout, e.g. "../lib/x86_64-linux-gnu/kl80x").
constexpr const char* kInstalledRelativeDir = KL80X_POSTGRESQL_MODULE_RELATIVE_DIR;

constexpr PostgresHost kHost{.openSqlStore = OpenSqlStore};

// The one loaded module of the process; a failed load is tried again at the next URL, so that
// a long-running program sees a package installed meanwhile.
class ModuleLoader {
 public:
  const PostgresModule* Get(std::string& error) {
    std::lock_guard lock(mutex_);
    if (!module_) module_ = Load(error);
    return module_;
  }

 private:
  const PostgresModule* Load(std::string& error) {
    std::vector<std::string> places;
    const char* override = ::secure_getenv(kOverrideVariable);
    if (override && *override) {
      places.emplace_back(override);
    } else {
      std::string why;
      const std::string dir = platform::ExecutableDirectory(why);
      if (dir.empty()) {
        error = "the PostgreSQL store cannot be looked for: the program's own place is unknown (" +
                why + ")";
        return nullptr;
      }
      // Beside the program (the build tree, a copied program), then its installed place.
      places.push_back(dir + "/" + kPostgresModuleFile);
      places.push_back((std::filesystem::path(dir) / kInstalledRelativeDir / kPostgresModuleFile)
                           .lexically_normal()
                           .string());
    }
    for (const std::string& path : places) {
      std::string why;
      switch (handle_.Load(path, why)) {
        case platform::ModuleLoad::Missing:
          continue;
        case platform::ModuleLoad::Failed:
          error = "the PostgreSQL store " + path + " cannot be loaded: " + why +
                  (why.find("libpq") != std::string::npos
                       ? " (libpq is missing: the package libpq5 installs it)"
                       : "");
          return nullptr;
        case platform::ModuleLoad::Loaded:
          return Check(path, error);
      }
    }
    std::string where;
    for (const std::string& path : places) where += (where.empty() ? "" : " nor ") + path;
    error = "the PostgreSQL store is not installed (there is no " + where +
            (override && *override
                 ? std::string(", which ") + kOverrideVariable + " names"
                 : std::string("; the package ") + kPostgresModulePackage + " installs it") +
            ")";
    return nullptr;
  }

  const PostgresModule* Check(const std::string& path, std::string& error) {
    auto entry = reinterpret_cast<PostgresModuleEntry>(handle_.Symbol(kPostgresModuleEntry));
    const PostgresModule* module = entry ? entry() : nullptr;
    if (!module) {
      error =
          path + " is not a PostgreSQL store module (it has no entry " + kPostgresModuleEntry + ")";
      handle_ = {};
      return nullptr;
    }
    const std::string version = module->version ? module->version : "";
    if (module->interfaceVersion != kPostgresModuleInterface || version != kProjectVersion) {
      error = "the PostgreSQL store " + path + " is of kl80x " + version + " (interface " +
              std::to_string(module->interfaceVersion) + "), and this program is kl80x " +
              std::string(kProjectVersion) + " (interface " +
              std::to_string(kPostgresModuleInterface) + "): install " + kPostgresModulePackage +
              " " + std::string(kProjectVersion);
      handle_ = {};
      return nullptr;
    }
    module->bind(&kHost);
    return module;
  }

  std::mutex mutex_;
  platform::LoadableModule handle_;
  const PostgresModule* module_ = nullptr;
};

const PostgresModule* Module(std::string& error) {
  static ModuleLoader loader;
  return loader.Get(error);
}

}  // namespace

Result<std::unique_ptr<AuditStore>> OpenPostgresStore(const std::string& url,
                                                      const StoreOptions& options) {
  std::string error;
  const PostgresModule* module = Module(error);
  if (!module) return Failed(MaskPassword(url) + ": " + error);
  return module->openStore(url, options);
}

std::unique_ptr<ReadOnlyDatabase> OpenReadOnlyPostgres(const std::string& url, std::string& error) {
  const PostgresModule* module = Module(error);
  if (!module) {
    error = MaskPassword(url) + ": " + error;
    return nullptr;
  }
  return module->openReadOnly(url, error);
}

}  // namespace kl80x::production::detail
