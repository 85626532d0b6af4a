// platform_test.cpp -- the journal's stream, the kernel's UDP drop counter,
// the drop filter, and the drain at the stop, on real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform.h"
#include "testutil.h"

namespace {

constexpr int kDrainFiles = 80;  // destinations of each datagram in the flooded drain

// The kernel's own drop count of a socket.
uint32_t kerneldrops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] {};
  socklen_t len = sizeof info;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len), 0);
  return info[SK_MEMINFO_DROPS];
}

// Drops are read from the socket's own counter when asked, with no
// datagram after them needed; those from before prepudpsock (a passed
// socket's earlier run) are not told, and each drop is told once.
TEST(UdpDrops, CountedAsTheKernelCountsThem) {
  UdpPeer peer;  // the daemon's side here
  const int rx = peer.fd;
  sockaddr_in addr = peer.addr;
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto send = [&](int n) {
    for (int i = 0; i < n; i++)
      sendto(tx, "<13>x", 5, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  };
  auto shrink = [&] {
    int small = 1;  // the kernel's least buffer: a few datagrams
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  };
  char buf[64];
  sockaddr_in from {};
  auto drain = [&] {
    while (recvudp(rx, buf, sizeof buf, MSG_DONTWAIT, &from) > 0) {
    }
  };
  shrink();
  send(200);
  const uint32_t before = kerneldrops(rx);
  ASSERT_GT(before, 0u);
  drain();
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "the sender's address comes";
  prepudpsock(rx);
  EXPECT_EQ(takeudpdrops(rx), 0u) << "drops from before the set-up are not this run's";
  shrink();
  send(200);  // a burst that ends in drops, nothing received after it
  const uint32_t dropped = kerneldrops(rx) - before;
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(takeudpdrops(rx), dropped);
  EXPECT_EQ(takeudpdrops(rx), 0u) << "told once";
  drain();
  send(1);
  drain();
  EXPECT_EQ(takeudpdrops(rx), 0u) << "a datagram received adds nothing";
  EXPECT_EQ(takeudpdrops(kSetSize - 1), 0u) << "no socket, no count";
  close(tx);
}

// The filter drops what reaches the socket, in the kernel, and what the
// socket held before goes too; sending from it works as before.
TEST(DropInput, NothingComesInAndSendingStillWorks) {
  UdpPeer rx;  // the daemon's side
  UdpPeer collector;
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sendrx = [&](const std::string& text) {
    sendto(tx, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&rx.addr), sizeof rx.addr);
  };
  sendrx("<13>queued before");
  ASSERT_EQ(dropinput(rx.fd), 0) << strerror(errno);
  EXPECT_EQ(receiveon(rx.fd), "") << "what was queued is gone";
  sendrx("<13>sent after");
  EXPECT_EQ(receiveon(rx.fd), "") << "nothing new is queued";
  const std::string out = "<13>forwarded";
  ASSERT_EQ(sendto(rx.fd, out.data(), out.size(), 0,
                   reinterpret_cast<const sockaddr*>(&collector.addr), sizeof collector.addr),
            static_cast<ssize_t>(out.size()));
  EXPECT_EQ(collector.receive(), out);
  close(tx);
}

// Standard error is the journal only when JOURNAL_STREAM names its very
// device and inode; what goes there is one line of level err.
TEST(Journal, OnlyTheStreamThatTheVariableNames) {
  JournalStream journal;
  struct Row {
    std::string value;  // "" leaves the variable unset
    bool journal;
  };
  const Row rows[] = {
      {journal.name(), true},
      {journal.name() + "x", false},
      {journal.name() + "1", false},  // another inode
      {"1:" + journal.name(), false},
      {"12", false},
      {"x:y", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    if (r.value.empty())
      unsetenv("JOURNAL_STREAM");
    else
      setenv("JOURNAL_STREAM", r.value.c_str(), 1);
    EXPECT_EQ(stderrisjournal(), r.journal);
  }
  errno = EIO;
  tojournal("jotterd: probe");
  EXPECT_EQ(errno, EIO);
  const std::string longtext(1500, 'q');
  tojournal(longtext.c_str());
  const std::string got = journal.text();
  ASSERT_EQ(got.substr(0, 18), "<3>jotterd: probe\n");
  const std::string cut = got.substr(18);
  EXPECT_EQ(cut.substr(0, 4), "<3>q");
  EXPECT_EQ(cut.back(), '\n') << "a cut line still ends";
  EXPECT_EQ(cut.find('\n'), cut.size() - 1);
}

// The drain takes what both sockets hold, one datagram from each in turn,
// empty ones included, and from then on the daemon's own local socket
// refuses further sends.
TEST(Drain, BothSocketsInTurnUntilEmpty) {
  resetdaemon();
  TempDir dir;
  logdest* d = addfile(dir.file("all"));
  unixsock = boundlocal(dir.file("sock"));
  UdpPeer peer;  // the daemon's UDP socket
  inetsock = peer.fd;
  sockaddr_in addr = peer.addr;
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int local = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  const sockaddr_un sun = localaddr(dir.file("sock"), &len);
  ASSERT_EQ(connect(local, reinterpret_cast<const sockaddr*>(&sun), len), 0);
  for (const char* t : {"<13>l1", "", "<13>l3", "<13>l4"}) send(local, t, strlen(t), 0);
  for (const char* t : {"<13>u1", "<13>u2"})
    sendto(tx, t, strlen(t), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  usleep(20000);  // loopback delivery is immediate, but be generous
  drainsockets();
  EXPECT_EQ(readfile(dir.file("all")),
            entry(0, "l1") + entry(0, "u1") + entry(0, "u2") + entry(0, "l3") + entry(0, "l4"));
  errno = 0;
  EXPECT_EQ(send(local, "<13>late", 8, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  (void)d;
  close(tx);
  close(local);
  close(unixsock);
  resetdaemon();
}

// Everything that the UDP queue held at the stop is taken, however many
// datagrams that is (here 500, where a local queue holds about ten).
TEST(Drain, TakesAllThatTheQueueHolds) {
  resetdaemon();
  TempDir dir;
  addfile(dir.file("all"));
  unixsock = boundlocal(dir.file("sock"));
  UdpPeer peer;
  inetsock = peer.fd;
  growrcvbuf(inetsock);
  sockaddr_in addr = peer.addr;
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  constexpr int kQueued = 500;
  std::string want;
  for (int i = 0; i < kQueued; i++) {
    const std::string t = "u" + std::to_string(i);
    sendto(tx, ("<13>" + t).c_str(), t.size() + 4, 0, reinterpret_cast<sockaddr*>(&addr),
           sizeof addr);
    want += entry(0, t);
  }
  ASSERT_EQ(kerneldrops(inetsock), 0u) << "the queue held them all";
  drainsockets();
  const std::string got = readfile(dir.file("all"));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), kQueued);
  EXPECT_TRUE(got == want) << "each once, in order";
  close(tx);
  close(unixsock);
  resetdaemon();
}

// A sender that never pauses cannot hold the stop: the drain ends after
// about a second, though it could go on for ever. Each datagram goes to
// many files, so that the bound in datagrams alone would take several
// seconds; a loaded machine slows the drain down, not the bound.
TEST(Drain, ASenderThatNeverPausesIsCutOffInTime) {
  resetdaemon();
  TempDir dir;
  for (int i = 0; i < kDrainFiles; i++) addfile(dir.file("f" + std::to_string(i)));
  unixsock = boundlocal(dir.file("sock"));
  UdpPeer peer;
  inetsock = peer.fd;
  growrcvbuf(inetsock);
  const sockaddr_in addr = peer.addr;
  std::atomic<bool> flooding {true};
  std::thread flood([&] {
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char text[32];
    for (long n = 0; flooding; n++) {
      int len = snprintf(text, sizeof text, "<13>flood %ld", n);  // no two alike: no repeats
      sendto(tx, text, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&addr),
             sizeof addr);
    }
    close(tx);
  });
  usleep(100000);  // the queue fills
  const int64_t start = monotonicnanos();
  drainsockets();
  const int64_t took = (monotonicnanos() - start) / 1000000;
  flooding = false;
  flood.join();
  EXPECT_LT(took, 3000) << "ms";
  close(unixsock);
  resetdaemon();
}

}  // namespace
