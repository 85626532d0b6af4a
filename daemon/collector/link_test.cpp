// link_test.cpp -- collectors over TCP: the RFC 5424 message in its
// octet-counted frame, the queue's order across a collector that closes
// and comes back, what a broken connection had not acknowledged, the
// back-off, a queue that fills, collectors that close at once, talk back
// or never answer, the stop and the reload. The collector is a loopback
// listener of the test's; the clock is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "collector/collectortest.h"
#include "platform.h"
#include "testutil.h"

namespace {

// The collector of these tests: a loopback listener whose port stays
// reserved for it across close and listen again (collectortest.h).
using Listener = TestCollector;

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
  std::string conffile;     // config_file points here

  void SetUp() override {
    resetdaemon();
    unsetenv(kConsoleEnv);
    uint8_t m[kNumMasks] {};
    m[5] = 0x10;  // syslog.err
    sink = addfile(dir.file("sink"), m);
  }
  void TearDown() override { resetdaemon(); }

  // A target on the collector, selecting user.* only (not the reports)
  // unless told otherwise.
  logdest* target(const std::string& where = "", const std::string& selector = "user.*") {
    logdest* d = addrecord();
    std::string line = selector + "\t@@" +
                       (where.empty() ? "127.0.0.1:" + std::to_string(collector.port()) : where);
    cfline(line.c_str(), d);
    return d;
  }
  // The receive loop's part around one wait of at most waitms.
  static void pump(int waitms = 50) { pumpwait(waitms); }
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
  // Pumps until the collector has accepted the target's connection.
  void accept() {
    for (int i = 0; i < 100 && !collector.accepted(); i++) pump(10);
    ASSERT_TRUE(collector.accepted());
  }
  // The daemon loads text from its configuration file; its console is a
  // file of the test's.
  void load(const std::string& text) {
    writefile(dir.file("conf"), text);
    writefile(dir.file("console"), "");
    setenv(kConsoleEnv, dir.file("console").c_str(), 1);
    conffile = dir.file("conf");
    config_file = conffile.c_str();
    init(0);
  }
  static void tick() {
    ontick(SIGALRM);
    alarm(0);  // the tick arms the next one
  }
  std::string reports() const { return readfile(dir.file("sink")); }
  std::string where() const { return "@@127.0.0.1:" + std::to_string(collector.port()); }
  // The sum of N in the reports "jotterd: @@HOST: TEXT" where TEXT is
  // before N then after, and how many such reports there were.
  std::pair<long, int> counted(const std::string& before, const std::string& after) const {
    std::pair<long, int> sum {0, 0};
    const std::string text = reports();
    const std::string prefix = "jotterd: " + where() + ": " + before;
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at++) {
      size_t n = at + prefix.size();
      size_t end = text.find_first_not_of("0123456789", n);
      if (end == n || text.compare(end, after.size(), after) != 0) continue;
      sum.first += std::stol(text.substr(n, end - n));
      sum.second++;
    }
    return sum;
  }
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
  // APP-NAME takes 48 characters and PROCID 128: a longer tag or pid makes
  // the text one without a header, sent whole as the message.
  const std::string pid128(128, '7');
  const std::string pid129(129, '7');
  const std::vector<std::pair<std::string, std::string>> bounds = {
      {tag48 + ": x", "pc7 " + tag48 + " - - - x"},
      {tag49 + ": x", "pc7 - - - - " + tag49 + ": x"},
      {"p[" + pid128 + "]: x", "pc7 p " + pid128 + " - - x"},
      {"p[" + pid129 + "]: x", "pc7 - - - - p[" + pid129 + "]: x"},
  };
  for (const Row& r : rows) {
    snprintf(d->lasthost, sizeof d->lasthost, "%s", r.host);
    tcpenqueue(d, r.text, strlen(r.text));
  }
  snprintf(d->lasthost, sizeof d->lasthost, "pc7");
  for (const auto& b : bounds) tcpenqueue(d, b.first.c_str(), b.first.size());
  std::vector<std::string> msgs = receive(rows.size() + bounds.size());
  ASSERT_EQ(msgs.size(), rows.size() + bounds.size()) << got;
  const std::string head = "<13>1 2023-11-14T22:13:20.123456+00:00 ";
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(msgs[i], head + rows[i].fields + " - - " + rows[i].msg) << "text: " << rows[i].text;
  for (size_t i = 0; i < bounds.size(); i++)
    EXPECT_EQ(msgs[rows.size() + i], head + bounds[i].second) << "text: " << bounds[i].first;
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
// starts with the first frame that the collector's host had not
// acknowledged whole, so the stream stays in frames, and what it had
// acknowledged is not sent again. The collector never read it, and the
// connection broke before it had shown that it works: at the tick those
// entries are told as possibly lost, and the ones put back as sent again.
TEST_F(TcpForwardTest, BrokenConnectionResendsTheCutFrameWhole) {
  logdest* d = target();
  accept();
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string pad(900, 'p');
  auto text = [&](int i) {
    return "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 p - - - " + number(i) + " " + pad;
  };
  const int64_t frame = static_cast<int64_t>(std::to_string(text(0).size()).size() + 1 +
                                             text(0).size());  // every frame the same
  for (int i = 0; i < 400; i++) logmsg(13, ("p: " + number(i) + " " + pad).c_str(), "pc7", 0);
  for (int i = 0; i < 20; i++) pump(5);  // the collector reads nothing
  ASSERT_GT(d->tcp.entries, 0) << "the connection took everything";
  EXPECT_NE(d->tcp.unacked % frame, 0) << "no frame was cut (try again)";
  collector.closeconn();  // unread data: the connection is reset
  pump(200);
  ASSERT_EQ(d->fd, -1);
  int64_t left = d->tcp.entries;
  EXPECT_EQ(d->tcp.queued, left * frame) << "whole frames wait";
  int64_t again = d->tcp.again;
  EXPECT_GT(again, 0);
  EXPECT_LE(again, left);
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(static_cast<size_t>(left));
  ASSERT_EQ(msgs.size(), static_cast<size_t>(left)) << "frames: " << got.substr(0, 200);
  int first = 400 - static_cast<int>(left);
  for (size_t i = 0; i < msgs.size(); i++) EXPECT_EQ(msgs[i], text(first + static_cast<int>(i)));
  tick();
  EXPECT_EQ(counted("connection lost, ", " entries sent again\n"), std::make_pair(again, 1));
  EXPECT_EQ(counted("", " entries possibly lost\n"), std::make_pair(400 - left, 1));
}

// A connection that the collector's side ends, with a reset or in order:
// its collector may have died with what its host had acknowledged last,
// read or not, so the entries acknowledged in the second of the end and the
// one before are told as possibly lost, on a connection that has shown that
// it works as on one that has not; what was acknowledged longer before is
// not (the collector had it long enough to keep it).
struct EndRow {
  const char* name;
  bool proven;  // the connection has shown that it works before the end
  bool reset;   // the collector leaves the last entries unread: its close resets
  int gap;      // seconds from the first entries to the last ones and the end (the clock's)
  int last;     // entries sent at the end's second
  long lost;    // entries told as possibly lost
};
void PrintTo(const EndRow& r, std::ostream* os) { *os << r.name; }
class CollectorEnds : public TcpForwardTest, public ::testing::WithParamInterface<EndRow> {};
const EndRow kEndRows[] = {
    {"ResetAtOnce", true, true, 0, 3, 8},
    {"ResetASecondOn", true, true, 1, 3, 8},
    {"ResetTwoSecondsOn", true, true, 2, 3, 3},
    {"InOrderAtOnce", true, false, 0, 3, 8},
    {"InOrderTwoSecondsOn", true, false, 2, 3, 3},
    {"InOrderLongAfterTheLastEntry", true, false, 5, 0, 0},
    {"InOrderOnAYoungConnection", false, false, 0, 3, 8},
    {"ResetAfterTheClockWentBack", true, true, -3, 3, 8},
};
INSTANTIATE_TEST_SUITE_P(TcpForwardTest, CollectorEnds, ::testing::ValuesIn(kEndRows),
                         [](const auto& info) { return std::string(info.param.name); });
TEST_P(CollectorEnds, ToldPossiblyLostWhatItsHostAcknowledgedLast) {
  const EndRow& r = GetParam();
  logdest* d = target();
  accept();
  int next = 0;
  // Entries sent until the collector's host has acknowledged them all, and
  // the daemon has seen it at the clock's second now.
  auto acked = [&](int n, bool read) {
    for (int i = 0; i < n; i++) send(next++);
    if (read) {
      ASSERT_EQ(receive(static_cast<size_t>(next)).size(), static_cast<size_t>(next));
    }
    for (int i = 0; i < 500 && (d->tcp.queued > 0 || tcpunacked(d->fd) != 0); i++) pump(2);
    ASSERT_EQ(tcpunacked(d->fd), 0) << "not acknowledged";
    tick();
  };
  time_t at = kT0;
  if (r.proven) {
    acked(1, true);
    setclock(kT0 + 10);
    acked(1, true);
    ASSERT_EQ(d->tcp.proven, 1);
    at = kT0 + 20;
    setclock(at);
  }
  acked(5, true);
  setclock(at + r.gap);
  acked(r.last, !r.reset);
  collector.closeconn();
  for (int i = 0; i < 100 && d->fd >= 0; i++) pump(10);
  ASSERT_EQ(d->fd, -1) << "the end is seen";
  tick();
  EXPECT_EQ(counted("", " entries possibly lost\n").first, r.lost) << reports();
  EXPECT_EQ(d->tcp.entries, 0) << "nothing was put back";
}

// Connects that fail wait 1, 2, 4, 8, 16, then 30 s, and 30 from then on;
// the outage is reported once; a connection starts the back-off over at
// 1 s once its collector has acknowledged data 10 s apart.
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
  t = d->tcp.retryat;
  setclock(t);
  ASSERT_EQ(receive(1).size(), 1u);
  tick();  // what the connection took is read at the tick too
  EXPECT_EQ(d->tcp.retry, 30) << "a handshake and one entry prove nothing";
  setclock(t + 9);
  send(1);
  ASSERT_EQ(receive(2).size(), 2u);
  tick();
  EXPECT_EQ(d->tcp.retry, 30) << "9 s";
  setclock(t + 10);
  send(2);
  ASSERT_EQ(receive(3).size(), 3u);
  tick();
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
  EXPECT_EQ(d->tcp.queued, 0);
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
  load("user.*\t@@" + where + "\n");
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
  writefile(dir.file("conf"), "*.*\t" + dir.file("other") + "\n");
  int before = openfds();
  init(SIGHUP);
  EXPECT_EQ(openfds(), before + 1) << "the new file's, and no connection left";
  EXPECT_NE(readfile(dir.file("other")).find("jotterd: @@" + where + ": 1 entries not sent\n"),
            std::string::npos)
      << readfile(dir.file("other"));
}

// RFC 5424 knows PRI 0..191. An entry of the mark slot's facility (24,
// which a "mark" selector takes) goes as syslog with its level, and so
// does the daemon's own mark (syslog.info); facilities above 24 reach no
// destination; every other priority goes as it came.
TEST_F(TcpForwardTest, EveryPriSentIsOneTheFormatKnows) {
  target("", "*.*;mark.*");
  struct Row {
    const char* datagram;
    const char* pri;  // nullptr: no destination takes it
  };
  const Row rows[] = {
      {"<13>p: a", "<13>"},  {"<191>p: b", "<191>"}, {"<192>p: c", "<40>"}, {"<195>p: d", "<43>"},
      {"<199>p: e", "<47>"}, {"<200>p: f", nullptr}, {"<0>p: g", "<64>"},   {"<6>p: h", "<70>"},
  };
  std::vector<std::string> want = {"<46>"};
  logmsg(kPriMark, "-- MARK --", localhost, kMarkFlag);  // first: output since would skip it
  for (const Row& r : rows) {
    std::string text = r.datagram;
    parsemsg("pc7", text.data(), text.size());
    if (r.pri != nullptr) want.push_back(r.pri);
  }
  std::vector<std::string> msgs = receive(want.size());
  ASSERT_EQ(msgs.size(), want.size()) << got;
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_EQ(msgs[i].substr(0, msgs[i].find('>') + 1), want[i]) << msgs[i];
}

// A collector that accepts and closes at once (one over its session limit,
// a port that is no collector): a handshake proves nothing, so the
// connects follow the back-off, the outage is reported once, and each of
// the entries is told. A collector that closes before the entries came in
// makes its kernel refuse them: they go again on the next connection, and
// are not sent at the stop. One that closes on entries it has not read has
// had them acknowledged by its kernel: possibly lost.
class AcceptAndClose : public TcpForwardTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(TcpForwardTest, AcceptAndClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnEntries" : "AtOnce"; });
TEST_P(AcceptAndClose, IsTriedAtTheBackOffsPaceAndEveryEntryTold) {
  const bool onentries = GetParam();
  logdest* d = target();
  std::vector<long> connects;  // the test clock's seconds
  for (long sec = 0; sec < 40; sec++) {
    setclock(kT0 + sec);
    if (sec < 20) send(static_cast<int>(sec));
    for (int i = 0; i < 300 && !(d->fd < 0 && d->tcp.retryat > kT0 + sec); i++) {
      pump(2);
      bool written = d->fd >= 0 && d->tcp.queued == 0;
      if ((!onentries || written) && collector.accepted()) {
        connects.push_back(sec);
        collector.closeconn();
      }
    }
    if (sec == 30) tick();
  }
  EXPECT_EQ(connects, (std::vector<long> {0, 1, 3, 7, 15, 31}));
  tcpreportunsent();
  long lost = counted("", " entries possibly lost\n").first;
  long unsent = counted("", " entries not sent, 0 dropped\n").first;
  EXPECT_EQ(lost + unsent, 20) << reports();
  if (onentries)
    EXPECT_GT(lost, 0) << reports();
  else
    EXPECT_EQ(lost, 0) << reports();
  size_t closes = 0;
  const std::string closed = "jotterd: connection closed by " + where();
  for (size_t at = 0; (at = reports().find(closed, at)) != std::string::npos; at++) closes++;
  EXPECT_EQ(closes, 1u) << reports();
}

// A collector that accepts and never reads: once the kernel's buffers
// are full the queue fills and stays full, and its drops are told at every
// tick while they go on, not only once it drains to half.
TEST_F(TcpForwardTest, QueuePinnedFullTellsItsDropsAtEveryTick) {
  collector.smallbuffers();
  tcp_queue = 32 * 1024;
  logdest* d = target();
  accept();
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  int next = 0;
  auto drop = [&](int64_t n) {
    for (int64_t want = d->tcp.dropped + n; d->tcp.dropped < want && next < 5000; next++) {
      send(next);
      pump(0);
    }
    ASSERT_EQ(d->tcp.dropped, n);
  };
  drop(5);
  EXPECT_EQ(reports(), "");
  tick();
  const std::string full = "jotterd: " + where() + ": queue full, 5 entries dropped";
  EXPECT_EQ(reports(), entry(0, full));
  drop(6);  // a count of its own: the same text would be a repeat
  setclock(kT0 + 30);
  tick();
  EXPECT_EQ(reports(),
            entry(0, full) + entry(30, "jotterd: " + where() + ": queue full, 6 entries dropped"));
  EXPECT_GE(d->fd, 0) << "the connection stands";
}

// What a collector sends is read and dropped, a bounded piece at each
// wait; one that goes on talking past 64 KiB on a connection is left as
// no plain collector, with a report, and tried again after the back-off.
TEST_F(TcpForwardTest, TalkingCollectorIsReadInPiecesAndLeftPast64KiB) {
  logdest* d = target();
  accept();
  send(0);
  ASSERT_EQ(receive(1).size(), 1u);
  ASSERT_EQ(collector.talk(1000), 1000u);
  for (int i = 0; i < 10; i++) pump(5);
  EXPECT_EQ(d->tcp.heard, 1000);
  EXPECT_GE(d->fd, 0) << "a few words are borne";
  int waits = 0;
  for (size_t said = 1000; waits < 500 && d->fd >= 0; waits++) {
    if (said < 128 * 1024) said += collector.talk(128 * 1024 - said);
    pump(5);
  }
  EXPECT_EQ(d->fd, -1) << "still connected after " << waits << " waits";
  EXPECT_EQ(reports(), entry(0, "jotterd: too much data from " + where()));
  EXPECT_EQ(d->tcp.retryat, kT0 + 1);
}

// A path that dies is noticed: a connect that does not complete (here the
// collector's backlog is full, so the kernel drops its handshake) is given
// up after 10 s, and every connection probes an idle path and gives up on
// data left unacknowledged, both after 30 s.
TEST_F(TcpForwardTest, DeadPathIsNoticed) {
  collector.fillbacklog();
  logdest* d = target();
  send(0);
  for (int i = 0; i < 5; i++) pump(10);
  ASSERT_GE(d->fd, 0) << "the connect failed at once";
  struct Row {
    int level;
    int option;
    int value;
  };
  const Row rows[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},          {IPPROTO_TCP, TCP_KEEPIDLE, 10},
      {IPPROTO_TCP, TCP_KEEPINTVL, 5},        {IPPROTO_TCP, TCP_KEEPCNT, 4},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 30000},
  };
  for (const Row& r : rows) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(d->fd, r.level, r.option, &value, &len), 0) << strerror(errno);
    EXPECT_EQ(value, r.value) << "option " << r.option;
  }
  setclock(kT0 + 9);
  for (int i = 0; i < 5; i++) pump(10);
  EXPECT_GE(d->fd, 0) << "given up before its time";
  setclock(kT0 + 10);
  pump(10);
  EXPECT_EQ(d->fd, -1);
  EXPECT_EQ(reports(), entry(10, "jotterd: connect to " + where() + ": Connection timed out"));
  EXPECT_EQ(d->tcp.retryat, kT0 + 11);
}

// The stop gives a collector its second: a queue larger than what the
// connection holds is written as the collector reads it, and what it
// took in that second is not reported.
TEST_F(TcpForwardTest, StopWritesWhatACollectorTakesInItsSecond) {
  collector.smallbuffers();
  logdest* d = target();
  accept();
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string pad(900, 'p');
  for (int i = 0; i < 300; i++) logmsg(13, ("p: " + number(i) + " " + pad).c_str(), "pc7", 0);
  for (int i = 0; i < 5; i++) pump(0);
  ASSERT_GT(d->tcp.queued, 64 * 1024) << "the connection took most of it at once";
  std::string taken;
  std::thread reader([&] {
    usleep(100000);  // the stop has begun
    for (int i = 0; i < 3000 && unframe(taken).size() < 300; i++) {
      taken += collector.take();
      usleep(1000);
    }
  });
  tcpdrain(1000000000);
  tcpreportunsent();
  reader.join();
  std::vector<std::string> msgs = unframe(taken);
  ASSERT_EQ(msgs.size(), 300u);
  for (size_t i = 0; i < msgs.size(); i++)
    EXPECT_EQ(msgs[i], "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 p - - - " +
                           number(static_cast<int>(i)) + " " + pad);
  EXPECT_EQ(reports(), "");
}

// A reload whose configuration no longer names a connected collector
// writes its queue into the connection before it closes it: the collector
// reads every entry, then the end, and nothing is told as not sent.
TEST_F(TcpForwardTest, ReloadThatDropsACollectorWritesItsQueueBeforeTheClose) {
  load("user.*\t" + where() + "\n");
  send(0);
  ASSERT_EQ(receive(1).size(), 1u);
  for (int i = 1; i < 50; i++) send(i);
  ASSERT_GT(destlist->tcp.queued, 0) << "written before the reload";
  writefile(dir.file("conf"), "user.*\t" + dir.file("other") + "\n");
  init(SIGHUP);
  std::vector<std::string> msgs = receive(50);
  ASSERT_EQ(msgs.size(), 50u) << got;
  for (int i = 0; i < 50; i++) EXPECT_EQ(msgs[static_cast<size_t>(i)], want(i));
  EXPECT_TRUE(collector.ended());
  EXPECT_EQ(readfile(dir.file("console")).find("not sent"), std::string::npos)
      << readfile(dir.file("console"));
}

// A collector's retry falls due while the local socket never runs dry: the
// look between busy rounds starts it, as the wait would. (A datagram pair
// keeps the socket full: its sender is held by its buffer alone.)
TEST_F(TcpForwardTest, RetryStartsWhileInputNeverPauses) {
  collector.refuse();
  logdest* d = target();
  refused(d);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int big = 4 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  unixsock = pair[0];
  collector.relisten();
  setclock(kT0 + 1);  // the back-off's first step has run
  bool connected = false;
  for (int round = 0; round < 50 && !connected; round++) {
    for (int i = 0; i < 2 * 64; i++) ::send(pair[1], "<13>busy", 8, MSG_DONTWAIT);
    serveround();
    connected = collector.accepted();
  }
  EXPECT_TRUE(connected) << "no connect while the input never paused";
  unixsock = -1;
  close(pair[0]);
  close(pair[1]);
}

// What a collector that a reload drops could not send is told once the new
// list is in place, so that the files of the new configuration have it,
// not only the console.
TEST_F(TcpForwardTest, ReloadThatDropsAnAbsentCollectorToldToTheNewList) {
  collector.refuse();
  load("user.*\t" + where() + "\n");
  for (int i = 0; i < 3; i++) send(i);
  writefile(dir.file("conf"), "*.*\t" + dir.file("other") + "\n");
  init(SIGHUP);
  EXPECT_NE(readfile(dir.file("other")).find("jotterd: " + where() + ": 3 entries not sent"),
            std::string::npos)
      << readfile(dir.file("other"));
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
