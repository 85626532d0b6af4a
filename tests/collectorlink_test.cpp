// collectorlink_test.cpp -- jotterd's connection to a collector that does not
// behave: one that keeps sending bytes back, and one whose host goes away
// without a reset. The collectors are listeners of the test's own, on
// loopback or in a peer namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using e2e::Millis;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 5140;

// A TCP listener on addr:kPort, made in peer's network namespace when one
// is given; -1 when it cannot be made.
int listento(const std::string& addr, const e2e::PeerNs* peer = nullptr) {
  int own = -1;
  if (peer != nullptr) {
    own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0 || setns(peer->netfd(), CLONE_NEWNET) != 0) return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer != nullptr) {
    if (setns(own, CLONE_NEWNET) != 0) abort();  // the test would run in the wrong host
    close(own);
  }
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  int on = 1;
  if (fd < 0 || inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The CPU time a process has used, user and system, in clock ticks; -1
// when it cannot be read.
long cputicks(pid_t pid) {
  std::string stat = e2e::readfile("/proc/" + std::to_string(pid) + "/stat");
  size_t name = stat.rfind(')');  // the command name may hold blanks
  if (name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name + 1));
  std::string skip;
  for (int field = 3; field < 14; field++) fields >> skip;  // state .. cmajflt
  long utime = -1;
  long stime = -1;
  fields >> utime >> stime;
  return fields ? utime + stime : -1;
}

using CollectorLinkE2E = e2e::SandboxTest;

// A collector that sends bytes back without end: the daemon reads and
// drops them a piece at a time, leaves the connection once it has said
// too much, and connects again after the back-off for the entries that
// keep coming; all of it costs under 5 % of a CPU.
TEST_F(CollectorLinkE2E, TalkingCollectorCostsLittle) {
  int lfd = listento("127.0.0.1");
  ASSERT_GE(lfd, 0) << strerror(errno);
  pid_t talker = fork();
  ASSERT_GE(talker, 0);
  if (talker == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static char words[65536];
    memset(words, 'w', sizeof words);
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      while (send(c, words, sizeof words, MSG_NOSIGNAL) > 0) {
      }
      close(c);
    }
  }
  close(lfd);
  ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t@@127.0.0.1:" + std::to_string(kPort) +
                                              "\nsyslog.*\t" + path("reports") + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.sendlocal("<13>myprog: first"));
  std::this_thread::sleep_for(Millis(500));  // connected, and talked to
  long before = cputicks(jd.pid());
  auto t0 = Clock::now();
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(jd.sendlocal("<13>myprog: entry " + std::to_string(i)));
    std::this_thread::sleep_for(Millis(500));
  }
  long after = cputicks(jd.pid());
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_GE(before, 0);
  double share =
      static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  EXPECT_LT(share, 0.05) << "CPU share of the daemon while the collector talks";
  EXPECT_TRUE(e2e::waitfiletext(path("reports"), "jotterd: too much data from @@127.0.0.1:5140\n"))
      << readfile("reports");
  EXPECT_EQ(jd.stop(), 0);
  kill(talker, SIGKILL);
  waitpid(talker, nullptr, 0);
}

// A collector whose host goes away without a word (its link goes down, so
// no reset comes back): the idle connection is given up within about 30 s
// of the last thing the collector said, with one report.
TEST_F(CollectorLinkE2E, VanishedCollectorIsNoticedWithinThirtySeconds) {
  e2e::PeerNs peer;
  if (!peer.make("collector.jotter.test"))
    GTEST_SKIP() << "e2e: no peer namespace: " << peer.error();
  int lfd = listento("10.7.0.2", &peer);
  ASSERT_GE(lfd, 0) << strerror(errno);
  ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t@@10.7.0.2:" + std::to_string(kPort) +
                                              "\nsyslog.*\t" + path("reports") + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.sendlocal("<13>myprog: before"));
  pollfd p {lfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(e2e::kWait.count())), 1) << "no connect came";
  int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(conn, 0);
  std::string got;
  ASSERT_TRUE(e2e::waituntil([&] {
    char buf[4096];
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.find(" myprog - - - before") != std::string::npos;
  })) << got;
  ASSERT_TRUE(e2e::runprogram({"ip", "link", "set", "vjot1", "down"}, &peer));
  auto t0 = Clock::now();
  const std::string lost = "jotterd: connection closed by @@10.7.0.2:5140";
  bool noticed = e2e::waitfiletext(path("reports"), lost, Millis(60000));
  auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
  ASSERT_TRUE(noticed) << "not noticed in a minute: " << readfile("reports");
  EXPECT_LE(took.count(), 40) << "seconds";
  EXPECT_EQ(jd.stop(), 0);
  close(conn);
  close(lfd);
}

}  // namespace
