// tcpforward_test.cpp -- collectors over TCP: the RFC 5424 message in its
// octet-counted frame, the queue's order across a collector that closes
// and comes back, the back-off, a queue that fills, and the stop. The
// collector is a loopback listener of the test's; the clock is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"

namespace {

// A loopback listener; its port stays reserved for it across close and
// listen again, so that a target can be refused and then accepted.
class Listener {
 public:
  Listener() {
    bindport(0);
    sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
  }
  ~Listener() {
    closeconn();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // No collector: connects are refused (the port stays bound, not listening).
  void refuse() {
    closeconn();
    close(fd_);
    bindport(port_);
    listening_ = false;
  }
  void relisten() {
    if (!listening_) {
      EXPECT_EQ(listen(fd_, 8), 0) << strerror(errno);
    }
    listening_ = true;
  }
  // The connection the target made, once it is there.
  bool accepted() {
    if (conn_ < 0) {
      pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return conn_ >= 0;
  }
  void closeconn() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  // What has arrived on the connection so far, without waiting.
  std::string take() {
    std::string out;
    if (!accepted()) return out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // A fresh socket bound to loopback at port (0: any free one).
  void bindport(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  bool listening_ = true;
};

// Octet-counted frames back into their messages; a malformed stream
// gives a message "?" and stops.
std::vector<std::string> unframe(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    if (sp == std::string::npos) break;
    size_t len = std::stoul(s.substr(at, sp - at));
    if (sp + 1 + len > s.size()) {
      out.push_back("?");
      break;
    }
    out.push_back(s.substr(sp + 1, len));
    at = sp + 1 + len;
  }
  return out;
}

class TcpForwardTest : public ::testing::Test {
 protected:
  TempDir dir;
  Listener collector;
  logdest* sink = nullptr;  // takes the daemon's reports
  std::string got;          // what the collector received, across connections

  void SetUp() override {
    resetdaemon();
    unsetenv(kConsoleEnv);
    uint8_t m[kNumMasks] {};
    m[5] = 0x10;  // syslog.err
    sink = addfile(dir.file("sink"), m);
  }
  void TearDown() override { resetdaemon(); }

  // A target on the collector, selecting user.* only (not the reports).
  logdest* target(const std::string& where = "") {
    logdest* d = addrecord();
    std::string line =
        "user.*\t@@" + (where.empty() ? "127.0.0.1:" + std::to_string(collector.port()) : where);
    cfline(line.c_str(), d);
    return d;
  }
  // The receive loop's part around one wait of at most waitms.
  static void pump(int waitms = 50) {
    fd_set rd;
    fd_set wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    int bound = -1;
    int nfds = tcpwatch(&rd, &wr, 0, &bound);
    if (bound < 0 || bound > waitms) bound = waitms;
    timeval tv {0, bound * 1000};
    int n = select(nfds, &rd, &wr, nullptr, &tv);
    if (n <= 0) {
      FD_ZERO(&rd);
      FD_ZERO(&wr);
    }
    tcpserve(&rd, &wr, n == 0);
  }
  // Pumps until the collector holds n messages (in all), or about 5 s.
  std::vector<std::string> receive(size_t n) {
    std::vector<std::string> msgs;
    for (int i = 0; i < 500; i++) {
      pump(10);
      got += collector.take();
      msgs = unframe(got);
      if (msgs.size() >= n) break;
    }
    return msgs;
  }
  // Pumps until the target's connect has failed and it waits to retry.
  static void refused(const logdest* d) {
    for (int i = 0; i < 100 && (d->tcp.retryat == 0 || d->fd >= 0); i++) pump(10);
    ASSERT_EQ(d->fd, -1) << "the connect was refused";
  }
  std::string reports() const { return readfile(dir.file("sink")); }
  static std::string number(int i) {
    char b[16];
    snprintf(b, sizeof b, "%03d", i);
    return b;
  }
  static void send(int i) { logmsg(13, ("myprog[123]: entry " + number(i)).c_str(), "pc7", 0); }
  static std::string want(int i) {
    return "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 myprog 123 - - entry " + number(i);
  }
};

// The message: PRI and VERSION, the receive time to the microsecond with
// its zone, the sender, APP-NAME and PROCID from the classic header when
// the text has one (else "-"), no MSGID or data, and the rest exactly.
TEST_F(TcpForwardTest, MessageFromEachKindOfText) {
  struct Row {
    const char* text;
    const char* host;
    const char* fields;  // HOSTNAME APP-NAME PROCID
    const char* msg;
  };
  const std::string tag49(49, 't');
  const std::string tag48(48, 't');
  const std::vector<Row> rows = {
      {"Dec 18 21:30:00 myprog[123]: text", "gate", "gate myprog 123", "text"},
      {"myprog[123]: text", "gate", "gate myprog 123", "text"},
      {"Dec  8 01:02:03 cron: job done", "pc7", "pc7 cron -", "job done"},
      {"su: ", "pc7", "pc7 su -", ""},
      {"su:", "pc7", "pc7 su -", ""},
      {"p: two\nlines ", "pc7", "pc7 p -", "two\nlines "},
      {"no header here", "pc7", "pc7 - -", "no header here"},
      {"Dec 18 21:30:00 no header", "pc7", "pc7 - -", "Dec 18 21:30:00 no header"},
      {"Foo 18 21:30:00 p: x", "pc7", "pc7 - -", "Foo 18 21:30:00 p: x"},
      {"a[]: x", "pc7", "pc7 - -", "a[]: x"},
      {"a[1 2]: x", "pc7", "pc7 - -", "a[1 2]: x"},
      {"a[12: x", "pc7", "pc7 - -", "a[12: x"},
      {"p:x", "pc7", "pc7 - -", "p:x"},
      {"", "pc7", "pc7 - -", ""},
      {"p: x", "my host\t", "my?host? p -", "x"},
      {"p: x", "", "- p -", "x"},
  };
  logdest* d = target();
  d->lastpri = 13;
  d->lastusec = static_cast<int64_t>(kT0) * 1000000 + 123456;
  std::string tagged = tag48 + ": x";
  std::string toolong = tag49 + ": x";
  for (const Row& r : rows) {
    snprintf(d->lasthost, sizeof d->lasthost, "%s", r.host);
    tcpenqueue(d, r.text, strlen(r.text));
  }
  snprintf(d->lasthost, sizeof d->lasthost, "pc7");
  tcpenqueue(d, tagged.c_str(), tagged.size());
  tcpenqueue(d, toolong.c_str(), toolong.size());
  std::vector<std::string> msgs = receive(rows.size() + 2);
  ASSERT_EQ(msgs.size(), rows.size() + 2) << got;
  const std::string head = "<13>1 2023-11-14T22:13:20.123456+00:00 ";
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(msgs[i], head + rows[i].fields + " - - " + rows[i].msg) << "text: " << rows[i].text;
  EXPECT_EQ(msgs[rows.size()], head + "pc7 " + tag48 + " - - - x");
  EXPECT_EQ(msgs[rows.size() + 1], head + "pc7 - - - - " + toolong);
  // Each frame is its message's length in octets, a blank, the message.
  EXPECT_EQ(got.substr(0, got.find(' ')), std::to_string(msgs[0].size()));
}

// The zone is the local one, with its sign; the fraction has six digits.
TEST_F(TcpForwardTest, TimestampZones) {
  struct Row {
    const char* tz;
    long usec;
    const char* stamp;
  };
  const Row rows[] = {
      {"UTC0", 7, "2023-11-14T22:30:00.000007+00:00"},
      {"<+0530>-5:30", 999999, "2023-11-15T04:00:01.999999+05:30"},
      {"<-03>3", 0, "2023-11-14T19:30:02.000000-03:00"},
  };
  logdest* d = target();
  d->lastpri = 14;
  snprintf(d->lasthost, sizeof d->lasthost, "gate");
  int64_t sec = kT0 + 1000;  // seconds no other test stamps: each zone formats its own
  for (const Row& r : rows) {
    setenv("TZ", r.tz, 1);
    tzset();
    d->lastusec = sec++ * 1000000 + r.usec;
    tcpenqueue(d, "p: x", 4);
  }
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u) << got;
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(msgs[i], std::string("<14>1 ") + rows[i].stamp + " gate p - - - x") << rows[i].tz;
}

// Through routing: the sender's name is the host that routing got, and
// repeat notices are messages of their own.
TEST_F(TcpForwardTest, RoutedEntriesAndRepeatNotices) {
  target();
  logmsg(13, "myprog[123]: x", "pc7", 0);
  setclock(kT0 + 1);
  logmsg(13, "myprog[123]: x", "pc7", 0);
  logmsg(13, "myprog[123]: x", "pc7", 0);
  setclock(kT0 + 2);
  logmsg(14, "next", "gate", 0);
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u) << got;
  EXPECT_EQ(msgs[0], "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 myprog 123 - - x");
  EXPECT_EQ(msgs[1],
            "<13>1 2023-11-14T22:13:21.000000+00:00 pc7 - - - - last message repeated 2 times");
  EXPECT_EQ(msgs[2], "<14>1 2023-11-14T22:13:22.000000+00:00 gate - - - - next");
}

// On the daemon's own clock an entry is timed to the microsecond it was
// routed at, in the record and in the frame; its second is the stamp's.
TEST_F(TcpForwardTest, RoutedEntriesAreTimedToTheMicrosecond) {
  logdest* d = target();
  setclock(0);  // the real clock
  auto usecnow = [] {
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  };
  std::vector<int64_t> taken;
  for (int i = 0; i < 3; i++) {
    int64_t before = usecnow();
    send(i);
    int64_t after = usecnow();
    EXPECT_LE(before, d->lastusec);
    EXPECT_LE(d->lastusec, after);
    EXPECT_EQ(d->lastusec / 1000000, now);
    taken.push_back(d->lastusec);
  }
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u) << got;
  for (size_t i = 0; i < msgs.size(); i++) {
    char fraction[16];
    snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(taken[i] % 1000000));
    EXPECT_NE(msgs[i].find(fraction), std::string::npos) << msgs[i];
  }
}

// A collector that closes is noticed in the wait before anything more is
// written into the dead connection; the target connects again after the
// back-off and sends what waited, in order, each entry once.
TEST_F(TcpForwardTest, CollectorCloseLosesNothing) {
  logdest* d = target();
  for (int i = 0; i < 5; i++) send(i);
  ASSERT_EQ(receive(5).size(), 5u);
  collector.closeconn();  // the collector goes away; its port still listens
  pump(200);              // the close is seen
  for (int i = 5; i < 10; i++) send(i);
  pump();
  EXPECT_EQ(d->fd, -1) << "the closed connection is given up";
  EXPECT_EQ(d->tcp.entries, 5) << "nothing was written into the closed connection";
  setclock(kT0 + 1);  // the first retry is due after 1 s
  std::vector<std::string> msgs = receive(10);
  ASSERT_EQ(msgs.size(), 10u) << got;
  for (int i = 0; i < 10; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
  EXPECT_EQ(d->tcp.entries, 0);
  EXPECT_EQ(reports(), entry(0, "jotterd: connection closed by @@127.0.0.1:" +
                                    std::to_string(collector.port())));
}

// A connection that breaks in the middle of a frame: the next connection
// starts with that frame whole, so the stream stays in frames; what the
// broken connection had taken is the kernel's and is not sent again.
TEST_F(TcpForwardTest, BrokenConnectionResendsTheCutFrameWhole) {
  logdest* d = target();
  for (int i = 0; i < 100 && !collector.accepted(); i++) pump(10);
  ASSERT_TRUE(collector.accepted());
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string pad(900, 'p');
  for (int i = 0; i < 400; i++) logmsg(13, ("p: " + number(i) + " " + pad).c_str(), "pc7", 0);
  for (int i = 0; i < 20; i++) pump(5);  // the collector reads nothing
  ASSERT_GT(d->tcp.entries, 0) << "the connection took everything";
  EXPECT_NE(d->tcp.headsent, d->tcp.headframe) << "no frame was cut (try again)";
  int64_t left = d->tcp.entries;
  collector.closeconn();  // unread data: the connection is reset
  pump(200);
  ASSERT_EQ(d->fd, -1);
  EXPECT_EQ(d->tcp.headsent, d->tcp.headframe);
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(static_cast<size_t>(left));
  ASSERT_EQ(msgs.size(), static_cast<size_t>(left)) << "frames: " << got.substr(0, 200);
  int first = 400 - static_cast<int>(left);
  for (size_t i = 0; i < msgs.size(); i++)
    EXPECT_EQ(msgs[i], "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 p - - - " +
                           number(first + static_cast<int>(i)) + " " + pad);
}

// Connects that fail wait 1, 2, 4, 8, 16, then 30 s, and 30 from then on;
// the outage is reported once; a connect that succeeds starts over at 1 s.
TEST_F(TcpForwardTest, RetriesBackOffToThirtySeconds) {
  collector.refuse();
  logdest* d = target();
  send(0);
  time_t t = kT0;
  std::vector<long> waits;
  for (int i = 0; i < 7; i++) {
    for (int k = 0; k < 20 && (d->tcp.retryat == 0 || d->tcp.retryat <= t); k++) pump(10);
    waits.push_back(static_cast<long>(d->tcp.retryat - t));
    t = d->tcp.retryat;
    setclock(t - 1);
    pump(0);
    EXPECT_EQ(d->tcp.retryat, t) << "no connect before the back-off has run";
    setclock(t);
  }
  EXPECT_EQ(waits, (std::vector<long> {1, 2, 4, 8, 16, 30, 30}));
  std::string port = std::to_string(collector.port());
  EXPECT_EQ(reports(),
            entry(0, "jotterd: connect to @@127.0.0.1:" + port + ": Connection refused"));
  collector.relisten();
  setclock(d->tcp.retryat);
  ASSERT_EQ(receive(1).size(), 1u);
  EXPECT_EQ(d->tcp.retry, 1);
}

// A full queue refuses newer entries and counts them; once the collector
// has taken enough to make room, the count is reported, and what was kept
// went in order.
TEST_F(TcpForwardTest, FullQueueDropsNewestAndSaysHowMany) {
  collector.refuse();
  tcp_queue = 1000;
  logdest* d = target();
  refused(d);
  const size_t frame = std::to_string(want(0).size()).size() + 1 + want(0).size();
  const int kept = static_cast<int>(1000 / frame);
  for (int i = 0; i < kept + 7; i++) send(i);
  EXPECT_EQ(d->tcp.entries, kept);
  EXPECT_EQ(d->tcp.dropped, 7);
  std::string port = std::to_string(collector.port());
  const std::string refusal =
      entry(0, "jotterd: connect to @@127.0.0.1:" + port + ": Connection refused");
  EXPECT_EQ(reports(), refusal) << "the drops are told only once there is room";
  collector.relisten();
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(static_cast<size_t>(kept));
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kept)) << got;
  for (int i = 0; i < kept; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
  EXPECT_EQ(reports(),
            refusal + entry(1, "jotterd: @@127.0.0.1:" + port + ": queue full, 7 entries dropped"));
  EXPECT_EQ(d->tcp.dropped, 0);
}

// At the stop a reachable collector takes the whole queue at once; an
// unreachable one does not hold the stop, and what it kept is reported.
TEST_F(TcpForwardTest, StopWritesQueueOrReportsIt) {
  logdest* d = target();
  collector.refuse();
  pump();
  for (int i = 0; i < 3; i++) send(i);
  collector.relisten();
  tcpdrain(1000000000);  // one connect, whatever the back-off
  EXPECT_EQ(d->tcp.entries, 0);
  EXPECT_EQ(receive(3).size(), 3u) << got;

  collector.refuse();
  setclock(kT0 + 100);
  for (int i = 3; i < 5; i++) send(i);
  int64_t t0 = monotonicnanos();
  tcpdrain(1000000000);
  EXPECT_LT(monotonicnanos() - t0, 900000000) << "a refused connect ends the wait";
  tcpreportunsent();
  std::string port = std::to_string(collector.port());
  EXPECT_NE(reports().find("jotterd: @@127.0.0.1:" + port + ": 2 entries not sent, 0 dropped\n"),
            std::string::npos)
      << reports();
}

// A reload keeps the collector's connection and its queue for the line
// that names the same target; a target that the new configuration drops
// reports what its queue still held.
TEST_F(TcpForwardTest, ReloadKeepsConnectionAndQueue) {
  const std::string where = "127.0.0.1:" + std::to_string(collector.port());
  writefile(dir.file("conf"), "user.*\t@@" + where + "\n");
  writefile(dir.file("console"), "");
  setenv(kConsoleEnv, dir.file("console").c_str(), 1);
  config_file = nullptr;
  std::string conf = dir.file("conf");
  config_file = conf.c_str();
  init(0);
  ASSERT_NE(destlist, nullptr);
  send(0);
  ASSERT_EQ(receive(1).size(), 1u);
  init(SIGHUP);
  send(1);
  ASSERT_EQ(receive(2).size(), 2u) << "the same connection goes on";

  collector.refuse();
  for (int i = 0; i < 20 && destlist->fd >= 0; i++) pump(10);
  ASSERT_EQ(destlist->fd, -1);
  send(2);
  send(3);
  init(SIGHUP);
  EXPECT_EQ(destlist->tcp.entries, 2) << "the queue went over to the new list";
  collector.relisten();
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(4);
  ASSERT_EQ(msgs.size(), 4u) << got;
  for (int i = 0; i < 4; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));

  collector.refuse();
  for (int i = 0; i < 20 && destlist->fd >= 0; i++) pump(10);
  send(4);
  writefile(dir.file("conf"), "user.*\t" + dir.file("other") + "\n");
  int before = openfds();
  init(SIGHUP);
  EXPECT_EQ(openfds(), before + 1) << "the new file's, and no connection left";
  EXPECT_NE(readfile(dir.file("console")).find("jotterd: @@" + where + ": 1 entries not sent\r\n"),
            std::string::npos)
      << readfile(dir.file("console"));
}

// "@@host" uses the syslog service's port; a port must be 1 to 65535.
TEST_F(TcpForwardTest, TargetsAndPorts) {
  struct Row {
    const char* action;
    Kind kind;
    int port;
    const char* report;
  };
  const Row rows[] = {
      {"127.0.0.1", Kind::FORWTCP, 514, ""},
      {"127.0.0.1:6514", Kind::FORWTCP, 6514, ""},
      {"127.0.0.1:65535", Kind::FORWTCP, 65535, ""},
      {"127.0.0.1:0", Kind::UNUSED, 0, "jotterd: bad port in \"@@127.0.0.1:0\""},
      {"127.0.0.1:65536", Kind::UNUSED, 0, "jotterd: bad port in \"@@127.0.0.1:65536\""},
      {"127.0.0.1:", Kind::UNUSED, 0, "jotterd: bad port in \"@@127.0.0.1:\""},
      {"127.0.0.1:51x", Kind::UNUSED, 0, "jotterd: bad port in \"@@127.0.0.1:51x\""},
      {":6514", Kind::UNUSED, 0, "jotterd: Error resolving hostname"},
  };
  for (const Row& r : rows) {
    size_t before = reports().size();
    logdest* d = target(r.action);
    EXPECT_EQ(static_cast<int>(d->kind), static_cast<int>(r.kind)) << r.action;
    if (r.kind == Kind::FORWTCP) {
      EXPECT_EQ(ntohs(d->tcp.port), r.port) << r.action;
      EXPECT_STREQ(d->tcp.target.hostname, r.action);
      EXPECT_EQ(d->fd, -1) << "no descriptor until the first wait";
    }
    std::string want = r.report[0] ? entry(0, r.report) : "";
    EXPECT_EQ(reports().substr(before), want) << r.action;
  }
}

}  // namespace
