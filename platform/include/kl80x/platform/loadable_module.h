// SPDX-License-Identifier: MIT
// A shared object loaded at run time from a full path, and where the running program lies, so
// that a program finds its own modules beside itself or in its installed tree and never through a
// search path.
#pragma once

#include <string>

namespace kl80x::platform {

enum class ModuleLoad {
  Loaded,
  Missing,  // no file at the path
  Failed,   // the file is there but cannot be loaded (a library it needs is missing, say)
};

// One loaded module. Its code stays mapped until the process ends, even after the owner is
// gone, because objects made by the module may outlive it; the owner gives its handle back.
class LoadableModule {
 public:
  LoadableModule() = default;
  ~LoadableModule();
  LoadableModule(LoadableModule&& other) noexcept;
  LoadableModule& operator=(LoadableModule&& other) noexcept;
  LoadableModule(const LoadableModule&) = delete;
  LoadableModule& operator=(const LoadableModule&) = delete;

  // Loads the file at `path`, which must be absolute, with every symbol bound at once and none
  // made visible to later loads. On Missing or Failed, `error` says why in the loader's words.
  ModuleLoad Load(const std::string& path, std::string& error);
  // The address of the exported C name `name`, or nullptr.
  void* Symbol(const char* name) const;
  bool Loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// The folder of the running program's file, with symbolic links resolved; empty, with `error`
// saying why, when the system does not tell.
std::string ExecutableDirectory(std::string& error);

}  // namespace kl80x::platform
