// platform_test.cpp -- what the daemon takes from a service manager (passed
// sockets, the notify socket, the journal's stream), the kernel's UDP drop
// counter, the drop filter, and the drain at the stop, on real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "testutil.h"

namespace {

// One datagram waiting on fd within waitms, or "" when none came.
std::string receiveon(int fd, int waitms = 200) {
  pollfd p {fd, POLLIN, 0};
  if (poll(&p, 1, waitms) != 1) return "";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The variables of the service manager, for this process or another one.
TEST(PassedSockets, OnlyForThisProcess) {
  struct Row {
    const char* what;
    std::string pid;
    const char* fds;
    int count;
  };
  const Row rows[] = {
      {"this process, two sockets", std::to_string(getpid()), "2", 2},
      {"another process", std::to_string(getpid() + 1), "2", 0},
      {"no count", std::to_string(getpid()), nullptr, 0},
      {"a count of 0", std::to_string(getpid()), "0", 0},
      {"a negative count", std::to_string(getpid()), "-3", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    setenv("LISTEN_PID", r.pid.c_str(), 1);
    if (r.fds != nullptr) {
      setenv("LISTEN_FDS", r.fds, 1);
    } else {
      unsetenv("LISTEN_FDS");
    }
    setenv("LISTEN_FDNAMES", "syslog", 1);
    EXPECT_EQ(passedsockets(), r.count);
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr) << "cleared for good";
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
  }
  unsetenv("LISTEN_PID");
  EXPECT_EQ(passedsockets(), 0) << "without the variables";
}

TEST(PassedSockets, FamiliesTold) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int closed = kSetSize - 1;  // below the set's size, and open in no test
  ASSERT_EQ(fcntl(closed, F_GETFD), -1);
  const int beyond = fcntl(fds[1], F_DUPFD_CLOEXEC, kSetSize);  // open, but past the set
  struct Row {
    const char* what;
    int fd;
    int family;
    int err;
  };
  const Row rows[] = {
      {"local datagram", socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), AF_UNIX, 0},
      {"UDP", socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), AF_INET, 0},
      {"local stream", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), -1, EPROTOTYPE},
      {"local seqpacket", socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0), -1, EPROTOTYPE},
      {"UDP over IPv6", socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1, EAFNOSUPPORT},
      {"a pipe", fds[0], -1, ENOTSOCK},
      {"closed", closed, -1, EBADF},
      {"beyond the wait's set", beyond, -1, EMFILE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(dgramfamily(r.fd), r.family);
    if (r.family < 0) {
      EXPECT_EQ(errno, r.err);
    }
    if (r.fd != closed) close(r.fd);
  }
  close(fds[1]);
}

// Each notice is one datagram with the text alone, to a path or an
// abstract name; errno is left as it was, whatever becomes of the send.
// (The socket is looked up once per process: each case runs in a child.)
TEST(Notify, SendsToPathOrAbstractName) {
  TempDir dir;
  struct Row {
    const char* what;
    std::string name;
    bool arrives;
  };
  const Row rows[] = {
      {"a path", dir.file("notify"), true},
      {"an abstract name", "@jotter-test-" + std::to_string(getpid()), true},
      {"a relative name", "notify", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int sink = boundlocal(r.name[0] == 'n' ? dir.file("notify") : r.name);
    pid_t child = fork();
    if (child == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(2);  // where a relative name would lead
      setenv("NOTIFY_SOCKET", r.name.c_str(), 1);
      errno = ENOENT;
      notifystate("READY=1");
      _exit(errno == ENOENT ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "errno kept";
    EXPECT_EQ(receiveon(sink), r.arrives ? "READY=1" : "");
    close(sink);
    unlink(dir.file("notify").c_str());
  }
}

TEST(Notify, NothingWithoutTheVariableNorWhenNobodyListens) {
  for (const char* name : {static_cast<const char*>(nullptr), "/nonexistent/notify"}) {
    pid_t child = fork();
    if (child == 0) {
      if (name != nullptr) {
        setenv("NOTIFY_SOCKET", name, 1);
      } else {
        unsetenv("NOTIFY_SOCKET");
      }
      int before = openfds();
      errno = 0;
      notifystate("READY=1");
      notifystate("STOPPING=1");
      _exit(errno != 0 ? 1 : openfds() - before == (name != nullptr ? 1 : 0) ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << (name ? name : "unset");
  }
}

// The kernel's own drop count of a socket.
uint32_t kerneldrops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] {};
  socklen_t len = sizeof info;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len), 0);
  return info[SK_MEMINFO_DROPS];
}

// Drops show with the next datagram received after them and are told once.
TEST(UdpDrops, CountedAsTheKernelCountsThem) {
  UdpPeer peer;  // the daemon's side here
  const int rx = peer.fd;
  sockaddr_in addr = peer.addr;
  prepudpsock(rx);
  int small = 1;  // the kernel's least buffer: a few datagrams
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto send = [&](int n) {
    for (int i = 0; i < n; i++)
      sendto(tx, "<13>x", 5, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  };
  char buf[64];
  sockaddr_in from {};
  auto drain = [&] {
    while (recvudp(rx, buf, sizeof buf, MSG_DONTWAIT, &from) > 0) {
    }
  };
  EXPECT_EQ(takeudpdrops(), 0u);
  send(200);
  const uint32_t dropped = kerneldrops(rx);
  ASSERT_GT(dropped, 0u);
  drain();
  EXPECT_EQ(takeudpdrops(), 0u) << "queued before the drops, they carry none";
  send(1);
  drain();
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "the sender's address still comes";
  EXPECT_EQ(takeudpdrops(), dropped);
  EXPECT_EQ(takeudpdrops(), 0u) << "told once";
  send(200);
  const uint32_t more = kerneldrops(rx) - dropped;
  drain();
  send(1);
  drain();
  EXPECT_EQ(takeudpdrops(), more);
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

}  // namespace
