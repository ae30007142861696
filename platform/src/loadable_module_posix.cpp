// SPDX-License-Identifier: MIT
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "kl80x/platform/loadable_module.h"

namespace kl80x::platform {

// Holds one dlopen handle, null while nothing is loaded, and looks symbols up through it. Load
// reports a path that does not exist as Missing and its other failures as Failed, with the text in
// error. Moving leaves the source null, so two objects do not close the same handle.
LoadableModule::~LoadableModule() {
  if (handle_) ::dlclose(handle_);
}

LoadableModule::LoadableModule(LoadableModule&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

LoadableModule& LoadableModule::operator=(LoadableModule&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ModuleLoad LoadableModule::Load(const std::string& path, std::string& error) {
  // Given a name without a slash, dlopen would search the library path; requiring a leading slash
  // rules that out.
  if (path.empty() || path.front() != '/') {
    error = "\"" + path + "\" is not an absolute path";
    return ModuleLoad::Failed;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? ModuleLoad::Missing : ModuleLoad::Failed;
  }
  // RTLD_NODELETE: the module's code outlives this handle (see the header).
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : path + ": cannot be loaded";
    return ModuleLoad::Failed;
  }
  // The old module is let go only after the new one has loaded, so a failed Load leaves it in use.
  if (handle_) ::dlclose(handle_);
  handle_ = handle;
  return ModuleLoad::Loaded;
}

void* LoadableModule::Symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

std::string ExecutableDirectory(std::string& error) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath("/proc/self/exe", nullptr),
                                                   &std::free);
  if (!real) {
    error = std::string("/proc/self/exe: ") + std::strerror(errno);
    return {};
  }
  std::string path(real.get());
  const std::size_t slash = path.rfind('/');
  // /usr/bin/tool gives /usr/bin; a slash at 0, as in /tool, gives the root instead of an empty
  // string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace kl80x::platform
