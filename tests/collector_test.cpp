// collector_test.cpp -- jotterd in front of a real collector (collector.h:
// Debian's rsyslog, run as a black box in the peer namespace, filing each
// message's fields). Also here: -H, the sender's host in the entries of a
// file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector.h"
#include "harness.h"

namespace {

using e2e::Collector;
using e2e::CollectorE2E;
using e2e::kCollectorPort;
using e2e::kSenderAddr;
using e2e::lines;
using e2e::Millis;

// 700 local messages, sent while the collector runs, while it is stopped
// and after it has started again: all filed once, in order, fields exact;
// a datagram from another host is filed under that host's name.
TEST_F(CollectorE2E, NothingLostAcrossACollectorRestart) {
  REQUIRE_COLLECTOR();
  Collector rs(dir(), &peer);
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(
      writefile(e2e::kConfigName, "user.*\t@@collector:" + std::to_string(kCollectorPort) + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  auto sendrange = [&](int from, int to) {
    for (int i = from; i < to; i++)
      ASSERT_TRUE(jd.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + local(i)));
  };
  sendrange(0, 300);
  ASSERT_TRUE(rs.waitfiled("myprog", 300)) << rs.output();
  ASSERT_TRUE(rs.stop());
  sendrange(300, 500);
  ASSERT_TRUE(rs.start()) << rs.output();
  sendrange(500, 700);
  ASSERT_TRUE(e2e::sendudp("<13>myprog[7]: from afar", "10.7.0.1", kSenderAddr, 0, &peer));
  ASSERT_TRUE(rs.waitfiled("myprog", 701)) << jd.report();
  // The datagram comes in on the other socket, so it may be taken between
  // any two of the local ones: order holds within each sender.
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), 701u);
  std::vector<std::string> mine;
  int afar = 0;
  for (const std::string& l : got) {
    if (l == "pc7|myprog|7|user|notice|from afar")
      afar++;
    else
      mine.push_back(l);
  }
  EXPECT_EQ(afar, 1);
  ASSERT_EQ(mine.size(), 700u);
  for (int i = 0; i < 700; i++)
    ASSERT_EQ(mine[static_cast<size_t>(i)], "gate|myprog|123|user|notice|" + local(i)) << i;
  EXPECT_EQ(jd.stop(), 0);
}

// A collector away for longer than the queue holds: the newest entries are
// dropped and counted, the count is reported once the queue has room, and
// what was kept reaches the collector in order.
TEST_F(CollectorE2E, QueueThatFillsKeepsTheOldestAndSaysHowManyWentMissing) {
  REQUIRE_COLLECTOR();
  Collector rs(dir(), &peer);
  ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t@@collector:" + std::to_string(kCollectorPort) +
                                              "\n" + "syslog.*\t" + path("reports") + "\n" +
                                              "local0.*\t" + path("marker") + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  const std::string pad = " " + std::string(900, 'q');  // the datagram is under 1024 bytes
  const int sent = 6000;                                // about 5.6 MB: more than the 4 MiB queue
  for (int i = 0; i < sent; i++)
    ASSERT_TRUE(jd.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + local(i, pad)));
  ASSERT_TRUE(jd.sendlocal("<134>all queued"));  // taken after every entry before it
  ASSERT_TRUE(e2e::waitfiletext(path("marker"), "all queued\n", Millis(30000)));
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(e2e::waitfiletext(path("reports"), " entries dropped\n", Millis(60000)))
      << e2e::readfile(path("reports"));
  std::string reports = e2e::readfile(path("reports"));
  size_t at = reports.find("jotterd: @@collector:5140: queue full, ");
  ASSERT_NE(at, std::string::npos) << reports;
  int dropped = atoi(reports.c_str() + at + strlen("jotterd: @@collector:5140: queue full, "));
  // Every frame has the same size: the queue keeps as many as fit.
  std::string msg = "<13>1 2026-12-18T21:30:00.123456+00:00 gate myprog 123 - - " + local(0, pad);
  int frame = static_cast<int>(std::to_string(msg.size()).size() + 1 + msg.size());
  int kept = (4 << 20) / frame;
  EXPECT_EQ(dropped, sent - kept) << reports;
  ASSERT_TRUE(rs.waitfiled("myprog", static_cast<size_t>(kept))) << rs.output();
  usleep(300000);  // and nothing more, nothing twice
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), static_cast<size_t>(kept));
  for (int i = 0; i < kept; i++)
    ASSERT_EQ(got[static_cast<size_t>(i)], "gate|myprog|123|user|notice|" + local(i, pad)) << i;
  EXPECT_EQ(jd.stop(), 0);
}

// The stop gives an unreachable collector its second, no more, and says
// what it could not send before the daemon's last word.
TEST_F(CollectorE2E, StopReportsWhatTheCollectorDidNotTake) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t@@collector:" + std::to_string(kCollectorPort) +
                                              "\n" + "syslog.*\t" + path("reports") + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(jd.sendlocal("<13>myprog: " + local(i)));
  ASSERT_TRUE(jd.sendlocal("<46>jotterd-test: all sent"));
  ASSERT_TRUE(e2e::waitfiletext(path("reports"), "all sent\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::string reports = readfile("reports");
  size_t unsent = reports.find(" jotterd: @@collector:5140: 5 entries not sent, 0 dropped\n");
  size_t last = reports.find(" jotterd: exiting on signal 15\n");
  EXPECT_NE(unsent, std::string::npos) << reports;
  EXPECT_NE(last, std::string::npos) << reports;
  EXPECT_LT(unsent, last) << reports;
}

// -H: an entry from a named UDP sender carries its name, one from the local
// socket this host's; without -H the same entries are as ever.
TEST_F(CollectorE2E, SenderHostInFileEntries) {
  for (bool withh : {true, false}) {
    SCOPED_TRACE(withh ? "-H" : "no -H");
    std::string log = withh ? "withh.log" : "without.log";
    ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t" + path(log) + "\n"));
    e2e::Daemon d(dir(), withh ? "withh" : "without");
    ASSERT_TRUE(d.start(withh ? e2e::stdargs({"-H"}) : e2e::stdargs()));
    ASSERT_TRUE(d.waitready());
    ASSERT_TRUE(e2e::sendudp("<13>far: away", "10.7.0.1", kSenderAddr, 0, &peer));
    ASSERT_TRUE(e2e::waitfiletext(path(log), "far: away\n"));
    ASSERT_TRUE(d.sendlocal("<13>near: here"));
    ASSERT_TRUE(e2e::waitfiletext(path(log), "near: here\n"));
    std::vector<std::string> got = lines(readfile(log));
    ASSERT_EQ(got.size(), 2u);
    for (std::string& l : got) l = l.substr(20);  // the stamp and its blank
    if (withh)
      EXPECT_EQ(got, (std::vector<std::string> {"pc7 far: away", "gate near: here"}));
    else
      EXPECT_EQ(got, (std::vector<std::string> {"far: away", "near: here"}));
    EXPECT_EQ(d.stop(), 0);
  }
}

}  // namespace
