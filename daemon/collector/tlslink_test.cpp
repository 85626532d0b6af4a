// tlslink_test.cpp -- collectors over TLS through the link: the line's
// form, entries that go only to a verified collector, refusals reported
// with their reason and retried with the back-off, a handshake that stalls,
// what the collector's host acknowledged leaving the queue, a break, and
// the reload (settings read again, a session kept or made anew). The
// collector is the tests' TLS peer on loopback; the clock is the test's.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "collector/collectortest.h"
#include "collector/tlspeer.h"
#include "platform.h"
#include "testutil.h"

namespace {

class TlsLinkTest : public ::testing::Test {
 protected:
  TempDir dir;
  TlsPeer peer;
  std::string conffile;

  void SetUp() override {
    resetdaemon();
    unsetenv(kConsoleEnv);
    ASSERT_FALSE(tlscerts().empty()) << "tests/tlscerts.sh could not make the certificates";
  }
  void TearDown() override { resetdaemon(); }

  std::string scheme = "tls://";
  std::string where() const { return scheme + "127.0.0.1:" + std::to_string(peer.port()); }
  static std::string ca() { return "ca=" + certfile("ca.pem"); }
  // The daemon loads user.* to the target with these settings, and its
  // reports to a file of the test's; again at each call (a reload).
  void load(const std::string& settings, bool reload = false) {
    writefile(dir.file("conf"), "user.*\t@@" + where() + " " + settings + "\nsyslog.*\t" +
                                    dir.file("reports") + "\n");
    writefile(dir.file("console"), "");
    setenv(kConsoleEnv, dir.file("console").c_str(), 1);
    conffile = dir.file("conf");
    config_file = conffile.c_str();
    init(reload ? SIGHUP : 0);
  }
  logdest* target() const { return destlist; }
  // The reports but the load's "jotterd: restart".
  std::string reports() const {
    std::string out;
    std::string text = readfile(dir.file("reports"));
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      if (text.compare(at + 20, end - at - 20, "jotterd: restart") != 0)
        out += text.substr(at, end + 1 - at);
    return out;
  }
  // What the loads said: during a load reports go to the console.
  std::string console() const { return readfile(dir.file("console")); }
  static void pump(int waitms = 20) { pumpwait(waitms); }
  // Pumps until the collector holds n messages, or about 5 s.
  std::vector<std::string> receive(size_t n) {
    std::vector<std::string> msgs;
    for (int i = 0; i < 500; i++) {
      pump(10);
      msgs = unframestream(peer.plain());
      if (msgs.size() >= n) break;
    }
    return msgs;
  }
  // Pumps and looks at the acknowledgments until the queue is empty.
  void acked() {
    for (int i = 0; i < 200 && target()->tcp.entries > 0; i++) {
      pump(10);
      tcptick();
    }
    ASSERT_EQ(target()->tcp.entries, 0) << "the collector's host acknowledged them all";
  }
  // Pumps until the target waits to retry.
  void waitretry() {
    for (int i = 0; i < 300 && (target()->fd >= 0 || target()->tcp.retryat == 0); i++) pump(10);
    ASSERT_EQ(target()->fd, -1) << "the connection was given up";
  }
  static std::string number(int i) {
    char b[16];
    snprintf(b, sizeof b, "%03d", i);
    return b;
  }
  static void send(int i, const std::string& pad = "") {
    logmsg(13, ("myprog[123]: entry " + number(i) + pad).c_str(), "pc7", 0);
  }
  // The message of entry i routed at kT0 + t.
  static std::string want(int i, const std::string& pad = "", time_t t = 0) {
    time_t when = kT0 + t;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", gmtime(&when));
    return std::string("<13>1 ") + stamp + ".000000+00:00 pc7 myprog 123 - - entry " + number(i) +
           pad;
  }
};

// "@@tls://host[:port] settings": port 6514 unless written, the target as
// reports name it without its settings, which may run past the target's
// room; a bad port or a bad word refuses the line; words after a plain
// target are what they were (a bad port).
TEST_F(TlsLinkTest, TheLinesForm) {
  struct Row {
    std::string action;
    bool taken;
    int port;
    const char* hostname;
    std::string report;
  };
  const std::string longca = "ca=" + std::string(200, 'c');
  const std::vector<Row> table = {
      {"@@tls://127.0.0.1", true, 6514, "tls://127.0.0.1", ""},
      {"@@tls://127.0.0.1:7514 " + ca(), true, 7514, "tls://127.0.0.1:7514", ""},
      {"@@tls://127.0.0.1:7514\t" + longca, true, 7514, "tls://127.0.0.1:7514",
       "cannot load CA file"},
      {"@@tls://127.0.0.1:0", false, 0, "", "bad port in \"@@tls://127.0.0.1:0\""},
      {"@@tls://127.0.0.1 ca", false, 0, "", "bad TLS option \"ca\" for @@tls://127.0.0.1"},
      {"@@tls://", false, 0, "", "Error resolving hostname"},
      {"@@127.0.0.1:514 " + ca(), false, 0, "", "bad port in \"@@127.0.0.1:514 ca="},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.action);
    resetdaemon();
    uint8_t m[kNumMasks] {};
    m[5] = 0x10;  // syslog.err
    addfile(dir.file("sink"), m);
    writefile(dir.file("sink"), "");
    logdest* d = addrecord();
    cfline(("user.*\t" + row.action).c_str(), d);
    EXPECT_EQ(d->kind, row.taken ? Kind::FORWTCP : Kind::UNUSED);
    if (row.taken) {
      EXPECT_EQ(ntohs(d->tcp.port), row.port);
      EXPECT_STREQ(d->tcp.target.hostname, row.hostname);
      EXPECT_STREQ(d->tcp.name, "127.0.0.1");
    }
    std::string got = readfile(dir.file("sink"));
    if (row.report.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(row.report), std::string::npos) << got;
  }
}

// A verified collector gets the entries in order, frames exact; a refused
// one gets not a byte of them, is reported with its reason, and retried
// with the back-off. Each new reason is reported once in an outage.
TEST_F(TlsLinkTest, EntriesGoOnlyToAVerifiedCollector) {
  load(ca());
  for (int i = 0; i < 3; i++) send(i);
  waitretry();  // nobody listens yet
  EXPECT_EQ(reports(), entry(0, "jotterd: connect to @@" + where() + ": Connection refused"));
  PeerMode mode;
  mode.cert = "expired";
  peer.start(mode);
  time_t t = kT0;
  for (int round = 0; round < 3; round++) {
    t = target()->tcp.retryat;
    setclock(t);
    for (int i = 0; i < 100 && target()->tcp.retryat <= t; i++) pump(10);
  }
  EXPECT_EQ(peer.connections(), 3);
  EXPECT_EQ(target()->tcp.retry, 16) << "the back-off went on";
  EXPECT_EQ(reports(),
            entry(0, "jotterd: connect to @@" + where() + ": Connection refused") +
                entry(1, "jotterd: TLS handshake with @@" + where() + ": certificate expired"));
  peer.stop();
  mode.cert = "wrongname";
  peer.start(mode);
  setclock(t = target()->tcp.retryat);
  for (int i = 0; i < 100 && target()->tcp.retryat <= t; i++) pump(10);
  EXPECT_NE(
      reports().find("jotterd: TLS handshake with @@" + where() + ": wrong name in certificate\n"),
      std::string::npos)
      << reports();
  EXPECT_EQ(peer.plain(), "") << "no byte of an entry";
  EXPECT_EQ(target()->tcp.entries, 3);
  send(3);
  peer.stop();
  mode.cert = "good";
  peer.start(mode);
  setclock(target()->tcp.retryat);
  std::vector<std::string> msgs = receive(4);
  ASSERT_EQ(msgs.size(), 4u) << peer.plain();
  for (int i = 0; i < 3; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
  EXPECT_EQ(msgs[3], want(3, "", t - kT0));
}

// A collector that takes the connection and never answers the handshake
// holds neither the loop nor local logging; the handshake is given up
// after its time, by the daemon's clock, and tried again.
TEST_F(TlsLinkTest, StalledHandshakeTimesOut) {
  PeerMode mode;
  mode.plain = true;
  peer.start(mode);
  writefile(dir.file("conf"), "user.*\t@@" + where() + " " + ca() + "\nuser.*\t" +
                                  dir.file("local") + "\nsyslog.*\t" + dir.file("reports") + "\n");
  setenv(kConsoleEnv, dir.file("console").c_str(), 1);
  conffile = dir.file("conf");
  config_file = conffile.c_str();
  init(0);
  for (int i = 0; i < 20; i++) {
    send(i);
    auto t0 = std::chrono::steady_clock::now();
    pump(0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_NE(readfile(dir.file("local")).find("entry " + number(i)), std::string::npos);
  }
  for (int i = 0; i < 200 && peer.rawbytes() == 0; i++) pump(10);
  ASSERT_GT(peer.rawbytes(), 0u) << "the hello went";
  setclock(kT0 + kTlsHandshakeSeconds - 1);
  pump(0);
  EXPECT_GE(target()->fd, 0) << "still within its time";
  setclock(kT0 + kTlsHandshakeSeconds);
  pump(0);
  EXPECT_EQ(target()->fd, -1);
  EXPECT_EQ(reports(), entry(kTlsHandshakeSeconds, "jotterd: TLS handshake with @@" + where() +
                                                       ": Connection timed out"));
  EXPECT_EQ(target()->tcp.entries, 20);
}

// What the collector's host acknowledged leaves the queue, told through
// the records' bytes; a collector that reads nothing keeps the rest in
// the queue. A reset then sends again, on the next session, from the
// first frame not acknowledged whole.
TEST_F(TlsLinkTest, AcknowledgedEntriesLeaveTheQueueAndABreakResendsTheRest) {
  PeerMode mode;
  mode.rcvbuf = 32768;  // a few of the session's 16 KiB records
  peer.start(mode);
  load(ca());
  send(0);
  ASSERT_EQ(receive(1).size(), 1u);
  acked();
  int small = 4096;
  setsockopt(target()->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  peer.pause(true);
  const std::string pad = " " + std::string(900, 'p');
  for (int i = 1; i < 300; i++) send(i, pad);
  for (int i = 0; i < 50; i++) pump(5);
  int64_t left = target()->tcp.entries;
  ASSERT_GT(left, 0) << "the connection took everything";
  ASSERT_LT(left, 299) << "the collector's kernel took nothing";
  peer.reset();
  for (int i = 0; i < 200 && target()->fd >= 0; i++) pump(10);
  ASSERT_EQ(target()->fd, -1);
  EXPECT_EQ(target()->tcp.entries, left) << "what was acknowledged stays gone";
  peer.pause(false);
  setclock(kT0 + 1);
  std::string before = peer.plain();
  std::vector<std::string> msgs;
  for (int i = 0; i < 500 && msgs.size() < static_cast<size_t>(left); i++) {
    pump(10);
    msgs = unframestream(peer.plain().substr(before.size()));
  }
  ASSERT_EQ(msgs.size(), static_cast<size_t>(left));
  int first = 300 - static_cast<int>(left);
  for (size_t i = 0; i < msgs.size(); i++)
    EXPECT_EQ(msgs[i], want(first + static_cast<int>(i), pad)) << i;
  acked();
}

// A reload reads the settings' files again, so a rotated client
// certificate is the one the next handshake shows; the same settings keep
// the verified session, other settings make a new one at once, and the
// queue goes on in order either way.
TEST_F(TlsLinkTest, ReloadReadsTheFilesAgainAndKeepsOrRenewsTheSession) {
  PeerMode mode;
  mode.demand = true;
  peer.start(mode);
  const std::string cert = dir.file("client.pem");
  const std::string key = dir.file("client.key");
  writefile(cert, readfile(certfile("unknownca.pem")));
  writefile(key, readfile(certfile("unknownca.key")));
  const std::string mine = ca() + " cert=" + cert + " key=" + key;
  load(mine);
  send(0);
  waitretry();
  EXPECT_EQ(reports(), entry(0, "jotterd: TLS handshake with @@" + where() +
                                    ": refused by the collector: tlsv1 alert unknown ca"));
  writefile(cert, readfile(certfile("client.pem")));
  writefile(key, readfile(certfile("client.key")));
  load(mine, true);
  setclock(target()->tcp.retryat);
  ASSERT_EQ(receive(1).size(), 1u) << reports();
  EXPECT_EQ(peer.peername(), "gate");
  int connections = peer.connections();
  load(mine, true);
  send(1);
  ASSERT_EQ(receive(2).size(), 2u);
  EXPECT_EQ(peer.connections(), connections) << "the same settings keep the session";
  acked();  // else the new session sends again what this one had not acknowledged
  load(ca() + " cert=" + certfile("client.pem") + " key=" + certfile("client.key"), true);
  send(2);
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(peer.connections(), connections + 1) << "new settings, a new session";
  EXPECT_EQ(msgs[0], want(0));
  for (int i = 1; i < 3; i++)
    EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i, "", 1)) << "after the retry";
}

// Settings whose files cannot be read keep the line and its entries, but
// it never connects until a reload brings usable ones; said at the load
// and once when it would connect.
TEST_F(TlsLinkTest, UnusableSettingsHoldTheEntries) {
  peer.start(PeerMode {});
  load("ca=" + dir.file("missing.pem"));
  ASSERT_EQ(target()->kind, Kind::FORWTCP);
  for (int i = 0; i < 3; i++) send(i);
  for (int round = 0; round < 3; round++) {
    setclock(kT0 + 100 * round);
    for (int i = 0; i < 5; i++) pump(5);
  }
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_EQ(target()->tcp.entries, 3);
  EXPECT_NE(console().find("jotterd: @@" + where() + ": cannot load CA file " +
                           dir.file("missing.pem") + ": No such file or directory\r\n"),
            std::string::npos)
      << console();
  EXPECT_EQ(reports(), entry(0, "jotterd: no usable TLS settings for @@" + where()));
  writefile(dir.file("missing.pem"), readfile(certfile("ca.pem")));
  load("ca=" + dir.file("missing.pem"), true);
  setclock(target()->tcp.retryat);
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u) << reports();
  for (int i = 0; i < 3; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
}

// RELP inside TLS: the handshake verifies the collector before the RELP
// open goes, the session's commands and answers run inside TLS, and
// entries leave the queue at their answers. A refused collector never sees
// the open.
TEST_F(TlsLinkTest, RelpInsideTls) {
  scheme = "relp+tls://";
  PeerMode mode;
  mode.relp = true;
  mode.cert = "expired";
  peer.start(mode);
  load(ca());
  ASSERT_EQ(target()->tcp.relp, 1);
  for (int i = 0; i < 3; i++) send(i);
  waitretry();
  EXPECT_EQ(reports(),
            entry(0, "jotterd: TLS handshake with @@" + where() + ": certificate expired"));
  EXPECT_EQ(peer.plain(), "") << "no open before the collector is verified";
  peer.stop();
  mode.cert = "good";
  peer.start(mode);
  setclock(target()->tcp.retryat);
  std::vector<std::string> msgs;
  for (int i = 0; i < 500 && msgs.size() < 3; i++) {
    pump(10);
    msgs = unframestream(peer.relpframes());
  }
  ASSERT_EQ(msgs.size(), 3u) << peer.plain();
  for (int i = 0; i < 3; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
  EXPECT_EQ(peer.plain().rfind("1 open ", 0), 0u) << "the open first: " << peer.plain();
  for (int i = 0; i < 200 && target()->tcp.entries > 0; i++) pump(10);
  EXPECT_EQ(target()->tcp.entries, 0) << "answered, so gone";
}

// With a spool (-S), what waits for a refused TLS collector goes to the
// target's spool file, and the verified session sends it first, in order;
// the settings are no part of the spool's name, so changing them keeps it.
TEST_F(TlsLinkTest, SpoolKeepsWhatARefusedCollectorWouldWaitFor) {
  std::string spooldir = dir.file("spool");
  spool_dir = spooldir.c_str();
  PeerMode mode;
  mode.cert = "expired";
  peer.start(mode);
  load(ca());
  for (int i = 0; i < 3; i++) send(i);
  waitretry();
  const std::string spool =
      spooldir + "/tls:%2F%2F127.0.0.1:" + std::to_string(peer.port()) + ".spool";
  std::string spooled = readfile(spool);
  EXPECT_NE(spooled.find("entry 002"), std::string::npos) << "the entries wait in " << spool;
  EXPECT_EQ(peer.plain(), "");
  peer.stop();
  mode.cert = "good";
  peer.start(mode);
  load("fingerprint=" + fingerprint("good.pem"), true);  // other settings, the same spool
  setclock(target()->tcp.retryat);
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u) << reports() << console();
  for (int i = 0; i < 3; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
  acked();
}

// A session that breaks once it is up (bytes that are no record of it)
// ends as a broken connection with the library's words, and the entries
// it had not acknowledged go again on the next one.
TEST_F(TlsLinkTest, SessionThatBreaksOnceUpIsToldWithItsReason) {
  PeerMode mode;
  mode.garbage = std::string("\x17\x03\x03\x00\x05hello", 10);
  peer.start(mode);
  load(ca());
  send(0);
  waitretry();
  EXPECT_EQ(reports(), entry(0, "jotterd: connection closed by @@" + where() +
                                    ": protocol error: decryption failed or bad record mac"));
  peer.stop();
  peer.start(PeerMode {});
  setclock(target()->tcp.retryat);
  std::vector<std::string> msgs = receive(1);
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(msgs.back(), want(0));
}

}  // namespace
