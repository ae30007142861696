// SPDX-License-Identifier: MIT
// Listening sockets from the kernel's socket diagnostics: one dump per enumeration, without
// connecting to any of them (a connection would cost the emulator an accept per entry).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kl80x/platform/local_socket.h"
#include "kl80x/platform/unique_fd.h"
#include "listening_sockets.h"

namespace kl80x::port {
namespace {

constexpr std::uint32_t kListenState = 10;  // TCP_LISTEN, as the kernel numbers socket states

// The kernel reports a filesystem's device in its own encoding (major in the bits from 20 up).
std::uint64_t UserDevice(std::uint32_t kernelDevice) {
  return makedev(kernelDevice >> 20, kernelDevice & 0xFFFFFu);
}

}  // namespace

std::optional<ListeningSockets> ListeningSockets::Query() {
  platform::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = 1u << kListenState;
  message.request.udiag_show = UDIAG_SHOW_VFS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return std::nullopt;

  ListeningSockets result;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t got = ::recv(nl.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    // NLMSG_OK spelt out: the macro compares a signed with an unsigned length, which clang
    // warns about.
    const auto fits = [](const nlmsghdr* h, int left) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); fits(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        std::sort(result.files_.begin(), result.files_.end());
        return result;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return std::nullopt;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (msg->udiag_type != SOCK_STREAM) continue;
      int attributesLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1);
           RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
        if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
        result.files_.emplace_back(UserDevice(vfs.udiag_vfs_dev), vfs.udiag_vfs_ino);
      }
    }
  }
}

bool ListeningSockets::Contains(dev_t device, ino_t inode) const {
  // The kernel gives the inode's low 32 bits.
  const std::pair<std::uint64_t, std::uint32_t> key{static_cast<std::uint64_t>(device),
                                                    static_cast<std::uint32_t>(inode)};
  return std::binary_search(files_.begin(), files_.end(), key);
}

bool Listening(const std::string& path) {
  if (!platform::SocketPathUsable(path)) return false;
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return true;  // cannot tell: the entry stays listed
  int r;
  do {
    r = platform::ConnectLocalSocket(fd.get(), path);
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno == EAGAIN;  // EAGAIN: listening, with a full backlog
}

}  // namespace kl80x::port
