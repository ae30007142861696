// SPDX-License-Identifier: MIT
// Sockets in a folder whose path is longer than a socket address holds.
#include "kl80x/platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "kl80x/platform/unique_fd.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::platform {
namespace {

// Makes the unbound stream sockets that the tests pass to BindLocalSocket and ConnectLocalSocket;
// UniqueFd closes them at the end of the scope. The tests show that the folder's length does not
// matter, while the last part of the path has a limit. Both calls return 0 on success, or -1 with
// the reason in errno.
UniqueFd StreamSocket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

TEST(LocalSocket, AnyFolderLengthWorks) {
  test::TempDir scratch;
  // On Linux a socket address holds 108 bytes of path, which the second and third folders exceed
  // on their own.
  const std::string folders[] = {
      scratch.Path() + "/short",
      scratch.Path() + "/" + std::string(150, 'd'),
      scratch.Path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b'),
  };
  for (const std::string& folder : folders) {
    ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
    const std::string path = folder + "/0000-i1001";
    EXPECT_TRUE(SocketPathUsable(path));
    UniqueFd listener = StreamSocket(), client = StreamSocket();
    ASSERT_EQ(BindLocalSocket(listener.get(), path), 0)
        << path.size() << ": " << std::strerror(errno);
    // The backlog lets the connect below complete without an accept, so one thread is enough.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "bound at its own path";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(ConnectLocalSocket(client.get(), path), 0)
        << path.size() << ": " << std::strerror(errno);
  }
}

TEST(LocalSocket, ANameTooLongIsRefused) {
  test::TempDir scratch;
  // A name of 100 characters is legal for a file but refused here; "0000-i1001" above has only 10.
  const std::string path = scratch.Path() + "/" + std::string(100, 'n');
  EXPECT_FALSE(SocketPathUsable(path));
  EXPECT_FALSE(SocketPathUsable(""));
  UniqueFd s = StreamSocket();
  EXPECT_EQ(BindLocalSocket(s.get(), path), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Nobody listens: refused, with the call's own error.
  const std::string nobody = scratch.Path() + "/" + std::string(120, 'x') + "/none";
  // The folder exists, so ENOENT can only mean the missing socket.
  std::filesystem::create_directories(scratch.Path() + "/" + std::string(120, 'x'));
  UniqueFd c = StreamSocket();
  EXPECT_EQ(ConnectLocalSocket(c.get(), nobody), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kl80x::platform
