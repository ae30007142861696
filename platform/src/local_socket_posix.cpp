// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "kl80x/platform/local_socket.h"
#include "kl80x/platform/unique_fd.h"

namespace kl80x::platform {
namespace {

constexpr std::size_t kAddressRoom = sizeof(sockaddr_un{}.sun_path);
// "/proc/self/fd/" and the longest descriptor number with its slash.
constexpr std::size_t kViaFolderRoom = kAddressRoom - 1 - 14 - 11;

bool Fill(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= kAddressRoom || path.find('\0') != std::string::npos)
    return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Runs `call` (bind or connect) on `path`, or, when the path is too long for an address, on
// the same name through a descriptor of its folder. errno is the call's.
template <typename Call>
int OnPath(const std::string& path, Call call) {
  sockaddr_un addr{};
  if (Fill(path, addr)) return call(addr);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos || name.empty() || name.size() > kViaFolderRoom ||
      path.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  // O_PATH: the folder is only named through, never read.
  UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return -1;
  if (!Fill("/proc/self/fd/" + std::to_string(folder.get()) + "/" + name, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int result = call(addr);
  const int saved = errno;
  folder.reset();
  errno = saved;
  return result;
}

}  // namespace

bool SocketPathUsable(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (path.size() < kAddressRoom) return true;
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos && path.size() - slash - 1 <= kViaFolderRoom &&
         slash + 1 < path.size();
}

int BindLocalSocket(int socketFd, const std::string& path) {
  return OnPath(path, [socketFd](const sockaddr_un& addr) {
    return ::bind(socketFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
}

int ConnectLocalSocket(int socketFd, const std::string& path) {
  return OnPath(path, [socketFd](const sockaddr_un& addr) {
    return ::connect(socketFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
}

}  // namespace kl80x::platform
