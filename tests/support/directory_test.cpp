// The private directory servers tests start: a paused one has stopped when
// Pause returns, so that a request sent at once waits for the resume.
#include "tests/support/directory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/net.h"

namespace {

using ks::testing::Directory;

// An anonymous LDAPv3 bind, message 1.
constexpr unsigned char kAnonymousBind[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                            0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};

// Whether the connection has something to read within `ms` milliseconds.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Rounds, because a stop that takes effect late is a race the server wins
// only now and then.
TEST(Directory, APausedServerHasStoppedAndAnswersOnceResumed) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    d->Pause();
    EXPECT_TRUE(d->Stopped());
    // The kernel completes the connection from the listen backlog.
    const int fd = ks::testing::ConnectLoopback(d->port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, kAnonymousBind, sizeof kAnonymousBind, 0), static_cast<ssize_t>(sizeof kAnonymousBind));
    EXPECT_FALSE(Readable(fd, 100));
    d->Resume();
    EXPECT_TRUE(Readable(fd, 10000));
    unsigned char first = 0;
    EXPECT_EQ(recv(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 0x30);  // an LDAP message
    close(fd);
  }
}

}  // namespace
