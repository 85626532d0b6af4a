// forward_test.cpp -- jotterd forwarding end to end: "@host" lines resolve
// through the hosts file and send each entry as one datagram from the
// syslog port to a receiver in a second network namespace.
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Millis;

constexpr const char* kPeerAddr = "10.7.0.2";
constexpr const char* kOwnAddr = "10.7.0.1";

// A stamp's first 15 characters, "YYYY-MM-DD HH.M", for local time t.
std::string stamp15(time_t t) {
  char b[32];
  tm local {};
  localtime_r(&t, &local);
  strftime(b, sizeof b, "%Y-%m-%d %H.%M.%S", &local);
  return std::string(b, 15);
}

// True when dgram is "<pri>" + a 15-character stamp of a time within
// [from, to] + " " + text.
bool isforwarded(const std::string& dgram, int pri, const std::string& text, time_t from,
                 time_t to) {
  std::string head = "<" + std::to_string(pri) + ">";
  if (dgram.size() != head.size() + 16 + text.size() || dgram.compare(0, head.size(), head) != 0)
    return false;
  if (dgram.compare(head.size() + 15, std::string::npos, " " + text) != 0) return false;
  std::string got = dgram.substr(head.size(), 15);
  for (time_t t = from; t <= to; t++)
    if (stamp15(t) == got) return true;
  return false;
}

class ForwardE2E : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!peer.make("peer.jotter.test")) GTEST_SKIP() << "e2e: no peer namespace: " << peer.error();
    // The peer's name comes from the hosts file that both sides share.
    ASSERT_TRUE(writehosts("127.0.0.1\tlocalhost\n127.0.1.1\t" + hostname() + " " + shorthost() +
                           "\n" + kPeerAddr + "\tpeer\n" + kOwnAddr + "\tsender\n"));
  }
  bool writeconf(const std::string& text) { return writefile(e2e::kConfigName, text); }

  e2e::PeerNs peer;  // outlives the daemons and sinks inside it
};

TEST_F(ForwardE2E, EachEntryIsOneDatagramFromTheSyslogPort) {
  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open(kPeerAddr, e2e::syslogport(), &peer));
  ASSERT_TRUE(writeconf("*.*\t@peer\n"));
  time_t t0 = time(nullptr);
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.waitstdout("jotterd: restarted\n"));
  EXPECT_NE(jd.stdouttext().find(" X FORW: peer\n"), std::string::npos) << jd.stdouttext();

  auto restart = sink.receive();
  ASSERT_TRUE(restart.has_value()) << "no restart notice forwarded";
  EXPECT_TRUE(isforwarded(restart->bytes, 46, "jotterd: restart", t0, time(nullptr)))
      << restart->bytes;
  EXPECT_EQ(restart->from, kOwnAddr);
  EXPECT_EQ(restart->fromport, e2e::syslogport());

  // One datagram per entry; repeats are counted and forwarded as notices.
  const std::string longtext(1020, 'z');
  ASSERT_TRUE(jd.sendlocal("<30>backup: done"));
  ASSERT_TRUE(jd.sendlocal("<13>x"));
  ASSERT_TRUE(jd.sendlocal("<13>x"));
  ASSERT_TRUE(jd.sendlocal("<13>x"));
  ASSERT_TRUE(jd.sendlocal("<165>y"));
  ASSERT_TRUE(jd.sendlocal("<30>" + longtext));
  struct Want {
    int pri;
    std::string text;
  };
  const Want want[] = {
      {30, "backup: done"}, {13, "x"}, {13, "last message repeated 2 times"}, {165, "y"}};
  for (const Want& w : want) {
    auto d = sink.receive();
    ASSERT_TRUE(d.has_value()) << "missing: " << w.text;
    EXPECT_TRUE(isforwarded(d->bytes, w.pri, w.text, t0, time(nullptr))) << d->bytes;
    EXPECT_EQ(d->fromport, e2e::syslogport());
  }
  // "<30>" + 15 + " " + 1020 characters: cut to its first 1024 bytes.
  auto cut = sink.receive();
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->bytes.size(), 1024u);
  EXPECT_TRUE(isforwarded(cut->bytes + std::string(16, 'z'), 30, longtext, t0, time(nullptr)));
  EXPECT_FALSE(sink.receive(Millis(300)).has_value()) << "one datagram per entry";
  EXPECT_EQ(jd.stop(), 0);
}

// The edge-table line with a forward action: only daemon.debug leaves (kern
// never arrives from outside: intake gives it to uucp).
// With -l nothing that reaches the syslog port is filed, from another host
// or from this one, and forwards still leave from that port.
TEST_F(ForwardE2E, DropOptionTakesNothingInButForwards) {
  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open(kPeerAddr, e2e::syslogport(), &peer));
  const std::string log = path("all.log");
  ASSERT_TRUE(writeconf("*.*\t" + log + "\nlocal3.*\t@peer\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-l"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(e2e::waitfiletext(log, "jotterd: restart\n")) << jd.report();
  ASSERT_TRUE(e2e::sendudp("<13>from another host", kOwnAddr, kPeerAddr, 0, &peer));
  ASSERT_TRUE(jd.sendudp("<13>from this host"));
  ASSERT_TRUE(jd.sendlocal("<158>forward me"));  // local3.info
  auto got = sink.receive();
  ASSERT_TRUE(got.has_value()) << jd.report();
  EXPECT_NE(got->bytes.find(" forward me"), std::string::npos) << got->bytes;
  EXPECT_EQ(got->fromport, e2e::syslogport());
  // Two passes of the loop after the datagrams came: they would be filed.
  ASSERT_TRUE(jd.sendlocal("<13>last"));
  ASSERT_TRUE(e2e::waitfiletext(log, " last\n")) << jd.report();
  const std::string text = e2e::readfile(log);
  EXPECT_EQ(text.find("from another host"), std::string::npos) << text;
  EXPECT_EQ(text.find("from this host"), std::string::npos) << text;
  EXPECT_EQ(jd.stop(), 0);
}

TEST_F(ForwardE2E, SelectorDecidesWhatIsForwarded) {
  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open(kPeerAddr, e2e::syslogport(), &peer));
  ASSERT_TRUE(writeconf("kern,daemon.=debug\t@peer\n"));
  time_t t0 = time(nullptr);
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(
      jd.waitstdout("0x01 X X 0x01 X X X X X X X X X X X X X X X X X X X X X FORW: peer\n"));
  for (const char* m : {"<30>daemon info", "<31>daemon debug", "<7>kern debug", "<39>auth debug",
                        "<24>daemon emerg", "<31>daemon debug again"})
    ASSERT_TRUE(jd.sendlocal(m));
  for (const char* text : {"daemon debug", "daemon debug again"}) {
    auto d = sink.receive();
    ASSERT_TRUE(d.has_value()) << "missing: " << text;
    EXPECT_TRUE(isforwarded(d->bytes, 31, text, t0, time(nullptr))) << d->bytes;
  }
  EXPECT_FALSE(sink.receive(Millis(300)).has_value());
  EXPECT_EQ(jd.stop(), 0);
}

// A second jotterd in the peer receives what the first forwards and logs it.
TEST_F(ForwardE2E, PeerDaemonLogsForwardedEntries) {
  ASSERT_TRUE(writefile("peer.conf", "user.*\t" + path("peer.log") + "\n"));
  e2e::Daemon pd(dir(), "peer");
  e2e::StartOptions inpeer;
  inpeer.peer = &peer;
  ASSERT_TRUE(pd.start({"-p", "peer.sock", "-f", "peer.conf", "-i", "peer.pid"}, inpeer));
  ASSERT_TRUE(pd.waitready()) << pd.report();

  ASSERT_TRUE(writeconf("user.*\t@peer\n"));
  time_t t0 = time(nullptr);
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.sendlocal("<14>backup: done"));
  ASSERT_TRUE(e2e::waitfiletext(path("peer.log"), "backup: done\n")) << pd.report();
  std::string log = readfile("peer.log");
  // The peer's own stamp, a blank, then the forwarded text after its prefix.
  ASSERT_GT(log.size(), 20u);
  std::string text = log.substr(20);
  bool ok = false;
  for (time_t t = t0; t <= time(nullptr); t++) ok = ok || text == stamp15(t) + " backup: done\n";
  EXPECT_TRUE(ok) << log;
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(pd.stop(), 0);
}

// A target whose name does not resolve at the load (the resolver is not up
// yet) is held: reported as before, then looked up again at every tick;
// once the hosts file has it, the tick reports it resolved with the count
// of entries it missed, and later entries reach it.
TEST_F(ForwardE2E, TargetUnknownAtLoadIsUsedOnceItResolves) {
  ASSERT_TRUE(
      writehosts("127.0.0.1\tlocalhost\n127.0.1.1\t" + hostname() + " " + shorthost() + "\n"));
  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open(kPeerAddr, e2e::syslogport(), &peer));
  const std::string other = path("other.log");
  const std::string marks = path("marks.log");
  ASSERT_TRUE(writeconf("*.*\t@later\n*.*\t" + other + "\nmark.*\t" + marks + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-m", "0"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.waitconsole("jotterd: Error resolving hostname\r\n"));
  ASSERT_TRUE(jd.sendlocal("<13>before"));
  ASSERT_TRUE(e2e::waitfiletext(other, " before\n"));
  jd.signal(SIGALRM);  // still unknown: nothing changes
  ASSERT_TRUE(e2e::waitfiletext(marks, "-- MARK --\n"));
  EXPECT_FALSE(sink.receive(Millis(200)).has_value());

  ASSERT_TRUE(writehosts("127.0.0.1\tlocalhost\n127.0.1.1\t" + hostname() + " " + shorthost() +
                         "\n" + kPeerAddr + "\tlater\n"));
  jd.signal(SIGALRM);
  const std::string resolved = "jotterd: later: hostname resolved, 2 entries not sent";
  ASSERT_TRUE(e2e::waitfiletext(other, " " + resolved + "\n"));
  ASSERT_TRUE(jd.sendlocal("<13>after"));
  for (const std::string& text : {resolved, std::string("after")}) {
    auto d = sink.receive();
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_NE(d->bytes.find(" " + text), std::string::npos) << d->bytes;
  }
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
