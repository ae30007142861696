// SPDX-License-Identifier: MIT
// A PostgreSQL store module of another version and interface, which a program must refuse
// before it calls anything in it.
#include <cstdint>

extern "C" {

struct ForeignModule {
  std::uint32_t interfaceVersion;
  const char* version;
};

__attribute__((visibility("default"))) const ForeignModule* kl80x_postgresql_module() {
  static const ForeignModule module{1000, "0.9.0"};
  return &module;
}
}
