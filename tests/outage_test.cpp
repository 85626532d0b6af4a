// outage_test.cpp -- jotterd end to end while the world around it fails for
// a while: a name server that takes every query and answers none, so that
// reverse lookups of UDP senders never end in time; names still come from
// the hosts file where it has them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

constexpr const char* kNameServer = "10.53.0.53";

size_t countin(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The test's namespace gets a name server that never answers: resolv.conf
// names it, nsswitch asks the hosts file first and then it. Its socket is
// bound and never read, so queries are taken and dropped.
class SilentNameServerE2E : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out;
    ASSERT_TRUE(e2e::runprogram(
        {"ip", "addr", "add", std::string(kNameServer) + "/32", "dev", "lo"}, nullptr, &out))
        << out;
    silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    inet_pton(AF_INET, kNameServer, &sin.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << strerror(errno);
    ASSERT_TRUE(writefile("resolv.conf", std::string("nameserver ") + kNameServer + "\n"));
    ASSERT_TRUE(writefile("nsswitch.conf", "hosts: files dns\n"));
    if (!e2e::fileexists("/etc/nsswitch.conf"))
      GTEST_SKIP() << "no /etc/nsswitch.conf to bind over";
    ASSERT_TRUE(bindover("nsswitch.conf", "/etc/nsswitch.conf"));
    ASSERT_TRUE(writehosts("127.0.0.1\tlocalhost\n127.0.1.1\t" + hostname() + " " + shorthost() +
                           "\n127.0.0.7\tpc7\n127.0.0.8\tpc8\n"));
    log = path("all.log");
  }
  void TearDown() override {
    if (silent >= 0) close(silent);
    e2e::SandboxTest::TearDown();
  }
  bool startdaemon(std::initializer_list<std::string> extra = {}) {
    return writefile(e2e::kConfigName, "*.*\t" + log + "\n") && jd.start(e2e::stdargs(extra)) &&
           jd.waitready() && e2e::waitfiletext(log, "jotterd: restart\n");
  }
  // An unnamed sender: 127.1.x.y, whose reverse lookup goes to the name server.
  static std::string unnamed(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }

  int silent = -1;
  std::string log;
};

// One datagram from an unnamed sender holds the local socket no longer
// than the lookup's bound: the local messages sent right after it are all
// written at once (not after the resolver's ten seconds).
TEST_F(SilentNameServerE2E, UnnamedSenderDoesNotHoldTheLocalSocket) {
  ASSERT_TRUE(startdaemon());
  ASSERT_TRUE(jd.sendudp("<13>from afar", unnamed(0)));
  auto t0 = Clock::now();
  for (int i = 1; i <= 30; i++) ASSERT_TRUE(jd.sendlocal("<13>local " + std::to_string(i)));
  ASSERT_TRUE(e2e::waitfiletext(log, "local 30\n", Millis(5000)));
  auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
  EXPECT_LT(took, 100) << "the local messages waited for the name server";
  std::string text = readfile("all.log");
  for (int i = 1; i <= 30; i++)
    EXPECT_NE(text.find(" local " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(text.find(" from afar\n"), std::string::npos);
  EXPECT_EQ(jd.stop(), 0);
}

// 300 unnamed senders, interleaved with 30 local messages: each local one
// is written within a second of being sent, since a lookup that is still
// out makes no later sender wait; and every datagram is written.
TEST_F(SilentNameServerE2E, ManyUnnamedSendersHoldNoLocalMessage) {
  ASSERT_TRUE(startdaemon({"-d"}));
  std::vector<Clock::time_point> sent(30);
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(jd.sendudp("<13>remote " + std::to_string(i), unnamed(i)));
    if (i % 10 == 9) {
      sent[static_cast<size_t>(i / 10)] = Clock::now();
      ASSERT_TRUE(jd.sendlocal("<13>local " + std::to_string(i / 10)));
    }
  }
  std::vector<Clock::time_point> seen(30);
  std::vector<bool> found(30, false);
  int left = 30;
  for (auto end = Clock::now() + Millis(20000); left > 0 && Clock::now() < end;) {
    std::string text = readfile("all.log");
    auto at = Clock::now();
    for (size_t i = 0; i < 30; i++) {
      if (!found[i] && text.find(" local " + std::to_string(i) + "\n") != std::string::npos) {
        found[i] = true;
        seen[i] = at;
        left--;
      }
    }
    usleep(2000);
  }
  ASSERT_EQ(left, 0) << "local messages missing";
  for (size_t i = 0; i < 30; i++)
    EXPECT_LT(std::chrono::duration_cast<Millis>(seen[i] - sent[i]).count(), 1000) << "local " << i;
  ASSERT_TRUE(e2e::waituntil([&] { return countin(readfile("all.log"), " remote ") == 300; }))
      << countin(readfile("all.log"), " remote ");
  // The trace says where the dotted quad stood in.
  EXPECT_NE(
      jd.stdouttext().find("Host name for your address (" + unnamed(5) + ") not known in time\n"),
      std::string::npos);
  EXPECT_EQ(jd.stop(), 0);
}

// A stop with datagrams from unnamed senders queued ends within the drain's
// bound and writes them all.
TEST_F(SilentNameServerE2E, StopWithUnnamedSendersQueuedIsPrompt) {
  ASSERT_TRUE(startdaemon());
  jd.signal(SIGSTOP);  // so that all ten are queued when the stop comes
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(jd.sendudp("<13>queued " + std::to_string(i), unnamed(i)));
  jd.signal(SIGTERM);
  auto t0 = Clock::now();
  jd.signal(SIGCONT);
  EXPECT_EQ(jd.waitexit(Millis(20000)), 0);
  auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
  EXPECT_LT(took, 1000);
  std::string text = readfile("all.log");
  for (int i = 0; i < 10; i++)
    EXPECT_NE(text.find(" queued " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(text.find(" jotterd: exiting on signal 15\n"), std::string::npos);
}

// Senders that the hosts file names are named in time though the name
// server is silent: the same text from two of them is no repeat, from one
// it is; the trace shows their names.
TEST_F(SilentNameServerE2E, NamedSendersStillTellRepeatsApart) {
  ASSERT_TRUE(startdaemon({"-d"}));
  size_t n = 0;
  for (const char* from : {"127.0.0.7", "127.0.0.8", "127.0.0.8", "127.0.0.7"}) {
    ASSERT_TRUE(jd.sendudp("<13>same text", from));
    n++;
    ASSERT_TRUE(e2e::waituntil([&] {
      std::string out = jd.stdouttext();
      return countin(out, "msg same text\n") == n &&
             out.rfind("readfds = ") > out.rfind("logmsg: pri 15, flags 0, from ");
    }));
  }
  ASSERT_TRUE(jd.sendlocal("<13>end"));
  ASSERT_TRUE(e2e::waitfiletext(log, " end\n"));
  std::string text = readfile("all.log");
  // pc7, pc8, pc8 again (a repeat, written once more when pc7 comes), pc7.
  EXPECT_EQ(countin(text, " same text\n"), 4u) << text;
  EXPECT_EQ(countin(text, "last message repeated"), 0u) << text;
  std::string out = jd.stdouttext();
  EXPECT_EQ(countin(out, "logmsg: pri 15, flags 0, from pc7, msg same text\n"), 2u) << out;
  EXPECT_EQ(countin(out, "logmsg: pri 15, flags 0, from pc8, msg same text\n"), 2u) << out;
  EXPECT_EQ(countin(out, "msg repeated 1 times"), 1u) << out;
  EXPECT_EQ(countin(out, "not known in time"), 0u) << out;
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
