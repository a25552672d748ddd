#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "daemon/nimbard/guestlink/unix_connector.h"
#include "kit/foundation/nimbar_error.h"
#include "daemon/nimbard/guestlink/tests/loop.h"

namespace nimbar::guestlink {
namespace {

TEST(UnixConnector, PortNIsDirNSockAndAMissingListenerIsRefused) {
  testing::Loop loop;
  char tmpl[] = "/tmp/guestlink-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  UnixConnector connector(loop.executor(), dir);

  try {
    loop.run(connector.connect(GuestPort::control));
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The guest does not listen on vsock port 1020 yet: No such file or directory");
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "1020.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto conn = loop.run(connector.connect(GuestPort::control));
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  loop.run(conn->write("hi"));
  char buf[4];
  EXPECT_EQ(::read(accepted.get(), buf, sizeof buf), 2);
  loop.run(conn->closeWrite());
  EXPECT_EQ(::read(accepted.get(), buf, sizeof buf), 0);
  conn->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbar::guestlink
