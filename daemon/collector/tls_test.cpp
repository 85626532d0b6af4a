// tls_test.cpp -- a TLS target's session on its own, over a connection the
// test makes to its TLS collector (tlspeer.h): the verification of the
// collector (a table of good and bad certificates, pins, the system's
// trust store, the daemon's clock), the protocol floors, client
// certificates, the settings' words and files, and what the collector's
// host acknowledged told in the queue's bytes.
#include "collector/collector.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "collector/tlspeer.h"
#include "platform.h"
#include "testutil.h"

namespace {

// A TLS target's record, alone: its block, and the connection the test
// makes for its session.
class Sender {
 public:
  explicit Sender(const std::string& name, int port = kTlsPort) {
    d_ = static_cast<logdest*>(calloc(1, sizeof(logdest)));
    t = &d_->tcp;
    snprintf(t->name, sizeof t->name, "%s", name.c_str());
    snprintf(t->target.hostname, sizeof t->target.hostname, "tls://%s:%d", name.c_str(), port);
  }
  ~Sender() {
    tlsfree(t);
    if (fd >= 0) close(fd);
    free(d_);
  }
  bool load(const std::string& options) { return tlsload(t, options.c_str()); }
  // A connection to the collector on loopback, then the session on it.
  bool begin(int port, int sndbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sndbuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return tlsbegin(t, fd) == 0;
  }
  // Handshake steps, each waiting for the connection as the step asks,
  // until one ends it or waitms have passed (then 0).
  int handshake(int waitms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitms);
    while (std::chrono::steady_clock::now() < end) {
      int r = tlshandshake(t);
      if (r != 0) return r;
      pollfd p {fd, static_cast<short>(POLLIN | (tlswantswrite(t) ? POLLOUT : 0)), 0};
      poll(&p, 1, 10);
    }
    return 0;
  }
  // All of text into the session, waiting for room as needed.
  bool sendall(const std::string& text) {
    size_t done = 0;
    for (int i = 0; i < 5000 && done < text.size(); i++) {
      ssize_t n = tlssend(t, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno != EAGAIN) return false;
      pollfd p {fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
    return done == text.size();
  }
  tcptarget* t;
  int fd = -1;

 private:
  logdest* d_;
};

bool waitfor(const std::function<bool()>& done, int waitms = 5000) {
  for (int i = 0; i < waitms / 5; i++) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

class TlsTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    resetdaemon();
    ASSERT_FALSE(tlscerts().empty()) << "tests/tlscerts.sh could not make the certificates";
    uint8_t m[kNumMasks] {};
    m[5] = 0x10;  // syslog.err: the reports
    addfile(dir.file("sink"), m);
  }
  void TearDown() override { resetdaemon(); }
  std::string reports() const { return readfile(dir.file("sink")); }
  static std::string ca() { return "ca=" + certfile("ca.pem"); }
};

// A frame the collector must get whole once the session is up.
const std::string kFrame = "45 <13>1 2023-11-14T22:13:20Z gate p 1 - - one entry";

struct Verdict {
  const char* why;      // the refusal's reason; "" when the collector is taken
  const char* cert;     // the collector's certificate
  std::string name;     // the target's host
  std::string options;  // the target's words
};

// Each collector is either taken, and then gets the frame, or refused with
// its reason before a byte of an entry went to it.
void judge(const Verdict& v) {
  SCOPED_TRACE(std::string(v.cert) + " as " + v.name + " with \"" + v.options + "\"");
  TlsPeer peer;
  PeerMode mode;
  mode.cert = v.cert;
  peer.start(mode);
  Sender s(v.name, peer.port());
  ASSERT_TRUE(s.load(v.options));
  ASSERT_TRUE(tlsusable(s.t));
  ASSERT_TRUE(s.begin(peer.port()));
  int r = s.handshake();
  if (v.why[0] == '\0') {
    ASSERT_EQ(r, 1) << tlswhy(s.t);
    ASSERT_TRUE(s.sendall(kFrame));
    EXPECT_TRUE(waitfor([&] { return peer.plain() == kFrame; })) << peer.plain();
  } else {
    ASSERT_EQ(r, -1);
    EXPECT_STREQ(tlswhy(s.t), v.why);
    EXPECT_EQ(tlssend(s.t, kFrame.data(), kFrame.size()), -1) << "no session after a refusal";
    EXPECT_EQ(peer.handshakes(), 0);
  }
  tlsend(s.t, true);
  close(s.fd);
  s.fd = -1;
  peer.stop();
  EXPECT_EQ(v.why[0] == '\0' ? kFrame : "", peer.plain());
}

// The names: dNSName entries first, the CN only when there is none, "*"
// only as a whole left-most label and for one label; an address only
// against iPAddress entries. The chain against the CA, the dates.
TEST_F(TlsTest, CollectorsTakenAndRefused) {
  const std::string opts = ca();
  const std::vector<Verdict> table = {
      {"", "good", "collector.example.net", opts},
      {"", "good", "127.0.0.1", opts},
      {"", "cnonly", "collector.example.net", opts},
      {"", "cnip", "collector.example.net", opts},
      {"", "wild", "foo.example.net", opts},
      {"certificate expired", "expired", "collector.example.net", opts},
      {"certificate not yet valid", "notyet", "collector.example.net", opts},
      {"wrong name in certificate", "wrongname", "collector.example.net", opts},
      {"wrong name in certificate", "cnbeside", "collector.example.net", opts},
      {"wrong name in certificate", "good", "other.example.net", opts},
      {"wrong name in certificate", "good", "127.0.0.2", opts},
      {"wrong name in certificate", "wild", "a.b.example.net", opts},
      {"wrong name in certificate", "wild", "example.net", opts},
      {"wrong name in certificate", "partwild", "foo.example.net", opts},
      {"wrong name in certificate", "twowild", "a.b.example.net", opts},
      {"wrong name in certificate", "ipindns", "127.0.0.1", opts},
      {"wrong name in certificate", "cnaddr", "127.0.0.1", opts},
      {"unknown issuer, self-signed certificate", "selfsigned", "collector.example.net", opts},
      {"unknown issuer", "unknownca", "collector.example.net", opts},
      {"bad certificate: unsuitable certificate purpose", "clientonly", "collector.example.net",
       opts},
      {"bad certificate: EE certificate key too weak", "weakkey", "collector.example.net", opts},
  };
  for (const Verdict& v : table) judge(v);
}

// A pin stands for the CA: the pinned certificate is taken whoever issued
// it, any other is refused; its dates and its name count still.
TEST_F(TlsTest, PinnedFingerprintInPlaceOfTheCa) {
  const std::string self = "fingerprint=" + fingerprint("selfsigned.pem");
  std::string bare = fingerprint("selfsigned.pem");
  bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
  const std::vector<Verdict> table = {
      {"", "selfsigned", "collector.example.net", self},
      {"", "selfsigned", "127.0.0.1", "fingerprint=sha256:" + bare},
      {"", "unknownca", "collector.example.net", "fingerprint=" + fingerprint("unknownca.pem")},
      {"fingerprint mismatch", "good", "collector.example.net", self},
      {"fingerprint mismatch", "unknownca", "collector.example.net", self},
      {"certificate expired", "expired", "collector.example.net",
       "fingerprint=" + fingerprint("expired.pem")},
      {"wrong name in certificate", "selfsigned", "other.example.net", self},
  };
  for (const Verdict& v : table) judge(v);
}

// Without ca= the system's store decides: the test CA is in none of its
// usual places, and is taken once the store's file (SSL_CERT_FILE, which
// OpenSSL's default paths honour) holds it.
TEST_F(TlsTest, SystemTrustStoreByDefault) {
  judge({"unknown issuer", "good", "collector.example.net", ""});
  setenv("SSL_CERT_FILE", certfile("ca.pem").c_str(), 1);
  judge({"", "good", "collector.example.net", ""});
  unsetenv("SSL_CERT_FILE");
}

// The dates are judged by the daemon's clock, read at each handshake.
TEST_F(TlsTest, DatesByTheDaemonsClock) {
  setclock(2208988800 + 86400);  // 2040-01-02
  judge({"certificate expired", "good", "collector.example.net", ca()});
  setclock(1570000000);  // 2019-10
  judge({"certificate not yet valid", "good", "collector.example.net", ca()});
  setclock(2180000000);  // 2039-01-30
  judge({"", "notyet", "collector.example.net", ca()});
}

// TLS 1.2 at least, 1.3 when the collector has it; no renegotiation.
TEST_F(TlsTest, ProtocolFloors) {
  struct Row {
    int maxversion;
    int want;  // the version agreed, 0 for none
  };
  for (Row row : {Row {0, TLS1_3_VERSION}, Row {TLS1_2_VERSION, TLS1_2_VERSION},
                  Row {TLS1_1_VERSION, 0}, Row {TLS1_VERSION, 0}}) {
    SCOPED_TRACE(row.maxversion);
    TlsPeer peer;
    PeerMode mode;
    mode.maxversion = row.maxversion;
    peer.start(mode);
    Sender s("collector.example.net", peer.port());
    ASSERT_TRUE(s.load(ca()));
    ASSERT_TRUE(s.begin(peer.port()));
    EXPECT_EQ(s.handshake(), row.want != 0 ? 1 : -1) << tlswhy(s.t);
    peer.stop();
    EXPECT_EQ(peer.version(), row.want);
  }
  // A TLS 1.2 collector that asks to renegotiate gets no new handshake.
  TlsPeer peer;
  PeerMode mode;
  mode.maxversion = TLS1_2_VERSION;
  mode.renegotiate = true;
  peer.start(mode);
  Sender s("collector.example.net", peer.port());
  ASSERT_TRUE(s.load(ca()));
  ASSERT_TRUE(s.begin(peer.port()));
  ASSERT_EQ(s.handshake(), 1) << tlswhy(s.t);
  char buf[64];
  for (int i = 0; i < 100; i++) {
    tlsrecv(s.t, buf, sizeof buf);
    usleep(5000);
  }
  s.sendall(kFrame);
  usleep(50000);
  peer.stop();
  EXPECT_FALSE(peer.renegotiated());
}

// A collector that demands a client certificate gets the configured one;
// without one, the refusal says so, in TLS 1.3 (where the client's side
// of the handshake ends before the collector has judged it) as in 1.2,
// and no entry went.
TEST_F(TlsTest, ClientCertificates) {
  struct Row {
    const char* why;
    int maxversion;
    bool demand;
    std::string options;
    const char* cn;  // the name the collector saw
  };
  const std::string mine =
      ca() + " cert=" + certfile("client.pem") + " key=" + certfile("client.key");
  const std::vector<Row> table = {
      {"", 0, true, mine, "gate"},
      {"", TLS1_2_VERSION, true, mine, "gate"},
      {"", 0, false, mine, ""},
      {"no client certificate, the collector demands one", 0, true, ca(), ""},
      {"no client certificate, the collector demands one", TLS1_2_VERSION, true, ca(), ""},
      {"refused by the collector: tlsv1 alert unknown ca", 0, true,
       ca() + " cert=" + certfile("unknownca.pem") + " key=" + certfile("unknownca.key"), ""},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.options + " " + std::to_string(row.maxversion));
    TlsPeer peer;
    PeerMode mode;
    mode.demand = row.demand;
    mode.maxversion = row.maxversion;
    peer.start(mode);
    Sender s("collector.example.net", peer.port());
    ASSERT_TRUE(s.load(row.options));
    ASSERT_TRUE(tlsusable(s.t));
    ASSERT_TRUE(s.begin(peer.port()));
    // The test's clock stands still: a settle that ended only by the clock
    // would never end here.
    int r = s.handshake();
    if (row.why[0] == '\0') {
      ASSERT_EQ(r, 1) << tlswhy(s.t);
      ASSERT_TRUE(s.sendall(kFrame));
      EXPECT_TRUE(waitfor([&] { return peer.plain() == kFrame; }));
      EXPECT_EQ(peer.peername(), row.cn);
    } else {
      ASSERT_EQ(r, -1);
      EXPECT_STREQ(tlswhy(s.t), row.why);
    }
    tlsend(s.t, true);
    peer.stop();
    EXPECT_EQ(peer.plain(), row.why[0] == '\0' ? kFrame : "");
  }
}

// A collector that asked for a certificate and sends no session ticket
// holds the session back until the settle's time has come by the
// daemon's clock, and tlsdue says when that is.
TEST_F(TlsTest, SettleEndsByTheClockWithoutATicket) {
  TlsPeer peer;
  PeerMode mode;
  mode.demand = true;
  mode.notickets = true;
  peer.start(mode);
  Sender s("collector.example.net", peer.port());
  ASSERT_TRUE(s.load(ca() + " cert=" + certfile("client.pem") + " key=" + certfile("client.key")));
  ASSERT_TRUE(s.begin(peer.port()));
  EXPECT_EQ(s.handshake(300), 0);
  EXPECT_EQ(tlsdue(s.t), kT0 + kTlsSettleSeconds);
  setclock(kT0 + kTlsSettleSeconds);
  EXPECT_EQ(s.handshake(), 1) << tlswhy(s.t);
  EXPECT_EQ(tlsdue(s.t), 0);
}

// The words after a TLS target: each fault is reported and refuses the
// line; files that cannot be read are reported and leave a target that
// holds its entries. A FIFO, a folder or a key locked by a passphrase
// holds nothing: refused at once.
TEST_F(TlsTest, SettingsWordsAndFiles) {
  const std::string pin = fingerprint("selfsigned.pem");
  std::string hex = pin;
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  struct Row {
    std::string options;
    bool line;    // the line is kept
    bool usable;  // and can connect
    std::string report;
  };
  const std::string t = " for @@tls://c.example.net:6514\n";
  const std::vector<Row> table = {
      {"", true, true, ""},
      {"fingerprint=" + pin, true, true, ""},
      {"  fingerprint=SHA256:" + hex + "\t", true, true, ""},
      {ca() + " cert=" + certfile("client.pem") + " key=" + certfile("client.key"), true, true, ""},
      {"cert=" + certfile("client.pem"), true, false,
       "cannot load key " + certfile("client.pem") + ": no key in it\n"},
      {"ca", false, false, "bad TLS option \"ca\"" + t},
      {"ca=", false, false, "bad TLS option \"ca=\"" + t},
      {"verify=none", false, false, "bad TLS option \"verify=none\"" + t},
      {ca() + " " + ca(), false, false, "TLS option \"ca\" twice" + t},
      {"key=" + certfile("client.key"), false, false, "TLS option \"key\" without \"cert\"" + t},
      {ca() + " fingerprint=" + pin, false, false,
       "TLS options \"ca\" and \"fingerprint\" both" + t},
      {"fingerprint=" + pin.substr(3), false, false,
       "bad fingerprint \"" + pin.substr(3) + "\"" + t},
      {"fingerprint=" + hex + "00", false, false, "bad fingerprint \"" + hex + "00\"" + t},
      {"ca=" + dir.file("none.pem"), true, false,
       "@@tls://c.example.net:6514: cannot load CA file " + dir.file("none.pem") +
           ": No such file or directory\n"},
      {"ca=" + dir.file("sink"), true, false,
       "@@tls://c.example.net:6514: cannot load CA file " + dir.file("sink")},
      {ca() + " cert=" + certfile("client.pem") + " key=" + certfile("good.key"), true, false,
       "cannot load key " + certfile("good.key") + ": key values mismatch\n"},
      // Neither a FIFO nor a key's passphrase holds the load.
      {"ca=" + dir.file("fifo"), true, false,
       "cannot load CA file " + dir.file("fifo") + ": not a regular file\n"},
      {"ca=" + dir.path, true, false, "cannot load CA file " + dir.path + ": not a regular file\n"},
      {"ca=" + certfile("client.key"), true, false,
       "cannot load CA file " + certfile("client.key") + ": no certificate in it\n"},
      {ca() + " cert=" + certfile("client.pem") + " key=" + dir.file("locked.key"), true, false,
       "cannot load key " + dir.file("locked.key") + ": locked by a passphrase\n"},
  };
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(system(("openssl pkey -in " + certfile("client.key") +
                    " -aes256 -passout pass:x -out " + dir.file("locked.key"))
                       .c_str()),
            0);
  for (const Row& row : table) {
    SCOPED_TRACE(row.options);
    writefile(dir.file("sink"), "");
    Sender s("c.example.net");
    EXPECT_EQ(s.load(row.options), row.line);
    EXPECT_EQ(tlsusable(s.t), row.usable);
    EXPECT_EQ(s.t->tls != nullptr, row.line) << "a refused line keeps no block";
    if (row.report.empty())
      EXPECT_EQ(reports(), "");
    else
      EXPECT_NE(reports().find(row.report), std::string::npos) << reports();
  }
}

// What the collector's host acknowledged, told in the queue's bytes: never
// more than the collector's kernel holds of whole records, and all of it
// once the collector has read everything.
TEST_F(TlsTest, AcknowledgedBytesToldInTheQueuesBytes) {
  TlsPeer peer;
  PeerMode mode;
  mode.rcvbuf = 8192;
  peer.start(mode);
  Sender s("collector.example.net", peer.port());
  ASSERT_TRUE(s.load(ca()));
  ASSERT_TRUE(s.begin(peer.port(), 8192));
  ASSERT_EQ(s.handshake(), 1) << tlswhy(s.t);
  EXPECT_EQ(tlsunacked(s.t, s.fd), 0);
  peer.pause(true);
  std::string piece(3000, 'x');
  int64_t written = 0;
  for (int i = 0; i < 10000; i++) {
    ssize_t n = tlssend(s.t, piece.data(), piece.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    written += n;
  }
  ASSERT_GT(written, 0);
  usleep(100000);  // loopback acknowledges what the collector's buffer took
  int64_t unacked = tlsunacked(s.t, s.fd);
  int64_t acked = written - unacked;
  int held = peer.queued();
  ASSERT_GT(held, 0);
  EXPECT_GT(unacked, 0) << "the collector reads nothing: its buffer is full";
  EXPECT_LE(acked, held) << "acknowledged more than the collector's kernel holds";
  // Each record is the piece and 22 bytes; the last one may be in part.
  int64_t records = held / 3022 + 1;
  EXPECT_GE(acked + 3022 + 22 * records, held) << "a whole record held is acknowledged";
  peer.pause(false);
  // The write that found no room goes once there is: the same bytes again.
  for (int i = 0; i < 1000; i++) {
    ssize_t n = tlssend(s.t, piece.data(), piece.size());
    if (n > 0) {
      written += n;
      break;
    }
    ASSERT_EQ(errno, EAGAIN);
    usleep(5000);
  }
  EXPECT_TRUE(waitfor(
      [&] { return tlsunacked(s.t, s.fd) == 0 && static_cast<int64_t>(peer.taken()) == written; }));
  EXPECT_EQ(tlsunacked(s.t, s.fd), 0);
}

// A collector that never answers the handshake holds nothing: each step
// returns at once.
TEST_F(TlsTest, StalledHandshakeNeverWaits) {
  TlsPeer peer;
  PeerMode mode;
  mode.plain = true;
  peer.start(mode);
  Sender s("collector.example.net", peer.port());
  ASSERT_TRUE(s.load(ca()));
  ASSERT_TRUE(s.begin(peer.port()));
  for (int i = 0; i < 50; i++) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tlshandshake(s.t), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    usleep(2000);
  }
  EXPECT_TRUE(waitfor([&] { return peer.rawbytes() > 0; })) << "the hello went";
}

// A plain TCP service on the TLS port: one that answers in clear text, and
// one that closes, are both refused with what happened.
TEST_F(TlsTest, PlainServiceOnTheTlsPort) {
  struct Row {
    std::string answer;
    const char* why;
  };
  for (const Row& row :
       {Row {"220 mail.example.net ESMTP\r\n", "protocol error: wrong version number"},
        Row {"", "closed by the collector"}}) {
    TlsPeer peer;
    PeerMode mode;
    mode.plain = true;
    mode.answer = row.answer;
    peer.start(mode);
    Sender s("collector.example.net", peer.port());
    ASSERT_TRUE(s.load(ca()));
    ASSERT_TRUE(s.begin(peer.port()));
    if (row.answer.empty()) {
      ASSERT_TRUE(waitfor([&] {
        tlshandshake(s.t);
        return peer.rawbytes() > 0;
      }));
      peer.stop();  // the collector's end closes
    }
    EXPECT_EQ(s.handshake(), -1);
    EXPECT_STREQ(tlswhy(s.t), row.why);
  }
}

}  // namespace
