// tlscollector_test.cpp -- jotterd in front of a real TLS collector: Debian's
// rsyslog with its OpenSSL driver, unpacked into the build tree by
// tests/collector.sh and tests/tlscollector.sh, run as a black box in the
// peer namespace with certificates that tests/tlscerts.sh makes at test
// time. The daemon's trust store is the test's: a folder holding the test
// CA, bound over /etc/ssl/certs in the test's own mount namespace. Also
// collectors that are no TLS collector: a plain one on the TLS port and one
// that stalls the handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Collector;
using e2e::kCollectorAddr;
using e2e::kTlsPort;
using e2e::Millis;

// The certificates of tests/tlscerts.sh, made once for the test program.
const std::string& certs() {
  static std::string made;
  static char dir[] = "/tmp/jotterd-e2e-certs-XXXXXX";
  if (made.empty() && mkdtemp(dir) != nullptr) {
    std::string cmd =
        std::string("sh ") + SOURCE_DIR + "/tests/tlscerts.sh " + dir + " >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) made = dir;
  }
  return made;
}
std::string cert(const std::string& name) { return certs() + "/" + name; }

// A collector of the given input showing the certificate name (NAME.pem and
// NAME.key), demanding a client certificate when told.
void settls(e2e::Collector* rs, const std::string& name, bool demand = false) {
  e2e::TlsSide side;
  side.ca = cert("ca.pem");
  side.cert = cert(name + ".pem");
  side.key = cert(name + ".key");
  side.demand = demand;
  rs->tls(side);
}

// A host "gate" and the collector's host, named for every certificate's
// case; the daemon's trust store holds the test CA alone.
class TlsCollectorE2E : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(certs().empty()) << "tests/tlscerts.sh could not make the certificates";
    if (!peer.make("collector.jotter.test"))
      GTEST_SKIP() << "e2e: no peer namespace: " << peer.error();
    ASSERT_TRUE(sethostname("gate"));
    std::string hosts = "127.0.0.1\tlocalhost\n10.7.0.1\tgate\n";
    for (const char* name : {"collector.example.net", "foo.example.net", "a.b.example.net"})
      hosts += std::string(kCollectorAddr) + "\t" + name + "\n";
    ASSERT_TRUE(writehosts(hosts));
    // The trust store: the test CA as the bundle and by its hash.
    ASSERT_EQ(mkdir(path("truststore").c_str(), 0755), 0);
    ASSERT_TRUE(writefile("truststore/ca-certificates.crt", e2e::readfile(cert("ca.pem"))));
    ASSERT_TRUE(e2e::runprogram({"openssl", "rehash", path("truststore")}));
    ASSERT_TRUE(bindover("truststore", "/etc/ssl/certs"));
  }
  static bool havetls() {
    std::string libs = e2e::collectorlibs();
    return access(e2e::kRsyslogd.c_str(), X_OK) == 0 && !libs.empty() &&
           access((libs + "/rsyslog/lmnsd_ossl.so").c_str(), R_OK) == 0;
  }
  // RELP's library does its own TLS.
  static bool haverelp() {
    std::string libs = e2e::collectorlibs();
    return havetls() && access((libs + "/rsyslog/imrelp.so").c_str(), R_OK) == 0 &&
           access((libs + "/librelp.so.0").c_str(), R_OK) == 0;
  }
  static std::string local(int i) {
    char b[16];
    snprintf(b, sizeof b, "%04d", i);
    return std::string("text ") + b;
  }
  // The daemon with user.* to the target and its reports to a file.
  bool startdaemon(const std::string& action) {
    return writefile(e2e::kConfigName, "user.*\t" + action + "\nsyslog.*\t" + path("reports") +
                                           "\nlocal0.*\t" + path("local") + "\n") &&
           jd.start(e2e::stdargs()) && jd.waitready();
  }

  e2e::PeerNs peer;
};

#define REQUIRE_TLS_COLLECTOR()                                                         \
  do {                                                                                  \
    if (!havetls())                                                                     \
      GTEST_SKIP() << "e2e: no TLS collector beside " << e2e::kRsyslogd                 \
                   << " (make test fetches rsyslog and rsyslog-openssl from Debian's "  \
                      "archive with tests/collector.sh and tests/tlscollector.sh; the " \
                      "archive could not be reached)";                                  \
  } while (0)

// 700 local messages over TLS, sent while the collector runs, while it is
// stopped and after it has started again: all filed once, in order, host,
// program, pid and text exact. The collector is verified against the
// system's trust store (the test's), by its name.
TEST_F(TlsCollectorE2E, NothingLostAcrossACollectorRestart) {
  REQUIRE_TLS_COLLECTOR();
  Collector rs(dir(), &peer, Collector::kTls);
  settls(&rs, "good");
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net"));
  auto sendrange = [&](int from, int to) {
    for (int i = from; i < to; i++)
      ASSERT_TRUE(jd.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + local(i)));
  };
  sendrange(0, 300);
  ASSERT_TRUE(rs.waitfiled("myprog", 300)) << rs.output() << readfile("reports");
  ASSERT_TRUE(rs.stop());
  sendrange(300, 500);
  ASSERT_TRUE(rs.start()) << rs.output();
  sendrange(500, 700);
  ASSERT_TRUE(rs.waitfiled("myprog", 700)) << jd.report() << readfile("reports");
  usleep(300000);  // and nothing more, nothing twice
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), 700u);
  for (int i = 0; i < 700; i++)
    ASSERT_EQ(got[static_cast<size_t>(i)], "gate|myprog|123|user|notice|" + local(i)) << i;
  EXPECT_EQ(jd.stop(), 0);
}

// Bad collectors, each refused with its reason before a byte of a message
// went to it: the certificate's dates, names (a dNSName elsewhere, the name
// only in the CN beside dNSName entries, partial and double wildcards), a
// self-signed one and one from a CA the store does not hold.
TEST_F(TlsCollectorE2E, BadCollectorsAreRefusedWithTheirReason) {
  REQUIRE_TLS_COLLECTOR();
  struct Row {
    const char* cert;
    const char* host;
    const char* why;
  };
  const Row table[] = {
      {"expired", "collector.example.net", "certificate expired"},
      {"notyet", "collector.example.net", "certificate not yet valid"},
      {"wrongname", "collector.example.net", "wrong name in certificate"},
      {"cnbeside", "collector.example.net", "wrong name in certificate"},
      {"partwild", "foo.example.net", "wrong name in certificate"},
      {"twowild", "a.b.example.net", "wrong name in certificate"},
      {"selfsigned", "collector.example.net", "unknown issuer, self-signed certificate"},
      {"unknownca", "collector.example.net", "unknown issuer"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.cert);
    std::string sub = path(row.cert);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    Collector rs(sub, &peer, Collector::kTls);
    settls(&rs, row.cert);
    ASSERT_TRUE(rs.start()) << rs.output();
    std::string target = std::string("tls://") + row.host + ":6514";
    ASSERT_TRUE(e2e::writefile(sub + "/j.conf",
                               "user.*\t@@" + target + "\nsyslog.*\t" + sub + "/reports\n"));
    e2e::Daemon d(sub, "jotterd");
    ASSERT_TRUE(d.start({"-p", "log.sock", "-f", "j.conf", "-i", "j.pid"}));
    ASSERT_TRUE(d.waitready());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(d.sendlocal("<13>myprog[1]: " + local(i)));
    const std::string report = "jotterd: TLS handshake with @@" + target + ": " + row.why + "\n";
    EXPECT_TRUE(e2e::waitfiletext(sub + "/reports", report, Millis(20000)))
        << e2e::readfile(sub + "/reports");
    usleep(200000);
    EXPECT_TRUE(rs.filed("myprog").empty()) << "no message reached it";
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(e2e::readfile(sub + "/reports").find("@@" + target + ": 3 entries not sent"),
              std::string::npos)
        << e2e::readfile(sub + "/reports");
  }
}

// A listener in the peer namespace on the TLS port that takes
// connections, reads and drops what comes and never answers: a handshake
// that stalls. Ends with the object.
class Staller {
 public:
  explicit Staller(const e2e::PeerNs* peer) {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0 || setns(peer->netfd(), CLONE_NEWNET) != 0) return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (setns(own, CLONE_NEWNET) != 0) abort();  // the test would run in the wrong host
    close(own);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTlsPort);
    inet_pton(AF_INET, kCollectorAddr, &a.sin_addr);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] {
      std::vector<int> conns;
      char buf[4096];
      while (!quit_) {
        pollfd p {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c >= 0) conns.push_back(c);
        }
        for (int c : conns)
          while (recv(c, buf, sizeof buf, 0) > 0) heard_ = true;
      }
      for (int c : conns) close(c);
    });
  }
  ~Staller() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return thread_.joinable(); }
  bool heard() const { return heard_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_ {false};
  std::atomic<bool> heard_ {false};
};

// A collector that takes the connection and stalls the handshake: local
// logging stays prompt all the while (under 100 ms a message, each one
// waited for on disk), the handshake is given up after its 10 s, and no
// message went to the staller.
TEST_F(TlsCollectorE2E, StalledHandshakeNeverHoldsLocalLogging) {
  Staller staller(&peer);
  ASSERT_TRUE(staller.listening()) << strerror(errno);
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net"));
  ASSERT_TRUE(jd.sendlocal("<13>myprog[1]: to the collector"));
  ASSERT_TRUE(e2e::waituntil([&] { return staller.heard(); })) << "the hello went";
  auto end = Clock::now() + std::chrono::seconds(12);
  Millis worst {0};
  int sent = 0;
  for (; Clock::now() < end; sent++) {
    std::string text = "local " + std::to_string(sent);
    auto t0 = Clock::now();
    ASSERT_TRUE(jd.sendlocal("<134>" + text));
    ASSERT_TRUE(e2e::waitfiletext(path("local"), text + "\n", Millis(5000)));
    worst = std::max(worst, std::chrono::duration_cast<Millis>(Clock::now() - t0));
    usleep(20000);
  }
  EXPECT_LT(worst, Millis(100)) << "the slowest of " << sent << " local messages";
  EXPECT_NE(readfile("reports").find("jotterd: TLS handshake with "
                                     "@@tls://collector.example.net: Connection timed out\n"),
            std::string::npos)
      << readfile("reports");
}

// A plain TCP collector on the TLS port takes the hello as text and
// answers nothing: the handshake is given up after its time, and the
// collector files no message of the daemon's.
TEST_F(TlsCollectorE2E, PlainCollectorOnTheTlsPort) {
  REQUIRE_TLS_COLLECTOR();
  Collector rs(dir(), &peer, Collector::kTcp);
  rs.listenon(kTlsPort);
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net"));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(jd.sendlocal("<13>myprog[1]: " + local(i)));
  EXPECT_TRUE(e2e::waitfiletext(path("reports"),
                                "jotterd: TLS handshake with @@tls://collector.example.net: "
                                "Connection timed out\n",
                                Millis(20000)))
      << readfile("reports");
  EXPECT_TRUE(rs.filed("myprog").empty()) << e2e::readfile(rs.filedpath());
}

// A collector that demands a client certificate gets the line's; a line
// without one is refused, and says so.
TEST_F(TlsCollectorE2E, MutualAuthentication) {
  REQUIRE_TLS_COLLECTOR();
  Collector rs(dir(), &peer, Collector::kTls);
  settls(&rs, "good", true);
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net"));
  ASSERT_TRUE(jd.sendlocal("<13>myprog[1]: without"));
  EXPECT_TRUE(e2e::waitfiletext(path("reports"),
                                "jotterd: TLS handshake with @@tls://collector.example.net: "
                                "no client certificate, the collector demands one\n",
                                Millis(20000)))
      << readfile("reports");
  EXPECT_EQ(jd.stop(), 0);
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net cert=" + cert("client.pem") +
                          " key=" + cert("client.key")));
  ASSERT_TRUE(jd.sendlocal("<13>myprog[1]: with"));
  ASSERT_TRUE(rs.waitfiled("myprog", 1)) << rs.output() << readfile("reports");
  EXPECT_EQ(rs.filed("myprog"), std::vector<std::string> {"gate|myprog|1|user|notice|with"});
  EXPECT_EQ(jd.stop(), 0);
}

// A self-signed collector whose fingerprint the line pins is taken, with
// no CA behind it; a pin of another certificate refuses it.
TEST_F(TlsCollectorE2E, FingerprintPinning) {
  REQUIRE_TLS_COLLECTOR();
  Collector rs(dir(), &peer, Collector::kTls);
  settls(&rs, "selfsigned");
  ASSERT_TRUE(rs.start()) << rs.output();
  std::string pin = e2e::readfile(cert("pin.txt"));
  ASSERT_FALSE(pin.empty());
  pin.pop_back();  // its line feed
  std::string other = pin;
  other[0] = other[0] == 'F' ? '0' : 'F';
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net fingerprint=" + other));
  ASSERT_TRUE(jd.sendlocal("<13>myprog[1]: wrong pin"));
  EXPECT_TRUE(e2e::waitfiletext(path("reports"),
                                "jotterd: TLS handshake with @@tls://collector.example.net: "
                                "fingerprint mismatch\n",
                                Millis(20000)))
      << readfile("reports");
  EXPECT_EQ(jd.stop(), 0);
  ASSERT_TRUE(startdaemon("@@tls://collector.example.net fingerprint=" + pin));
  ASSERT_TRUE(jd.sendlocal("<13>myprog[1]: right pin"));
  ASSERT_TRUE(rs.waitfiled("myprog", 1)) << rs.output() << readfile("reports");
  EXPECT_EQ(rs.filed("myprog"), std::vector<std::string> {"gate|myprog|1|user|notice|right pin"});
  EXPECT_EQ(jd.stop(), 0);
}

// RELP inside TLS against the real RELP collector's TLS mode (librelp with
// OpenSSL): verified, then the session; every entry filed once, in order,
// across a restart of the collector.
TEST_F(TlsCollectorE2E, RelpInsideTlsAcrossACollectorRestart) {
  REQUIRE_TLS_COLLECTOR();
  if (!haverelp()) GTEST_SKIP() << "e2e: no RELP input beside the collector";
  Collector rs(dir(), &peer, Collector::kRelpTls);
  settls(&rs, "good", true);
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(startdaemon("@@relp+tls://collector.example.net cert=" + cert("client.pem") +
                          " key=" + cert("client.key")));
  auto sendrange = [&](int from, int to) {
    for (int i = from; i < to; i++)
      ASSERT_TRUE(jd.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + local(i)));
  };
  sendrange(0, 200);
  ASSERT_TRUE(rs.waitfiled("myprog", 200)) << rs.output() << readfile("reports");
  ASSERT_TRUE(rs.stop());
  sendrange(200, 300);
  ASSERT_TRUE(rs.start()) << rs.output();
  sendrange(300, 400);
  ASSERT_TRUE(rs.waitfiled("myprog", 400)) << rs.output() << readfile("reports");
  usleep(300000);
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), 400u) << readfile("reports");
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(got[static_cast<size_t>(i)], "gate|myprog|123|user|notice|" + local(i)) << i;
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
