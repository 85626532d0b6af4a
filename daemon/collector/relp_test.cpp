// relp_test.cpp -- collectors over RELP: the open and what makes a
// session, entries that leave only at their 200, the window, answers cut
// anywhere, a break and what comes again, protocol errors, refusals, the
// collector's close, dead sessions, the stop's close and the reload. The
// collector is a small RELP server of the test's on loopback; the clock is
// the test's.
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector.h"
#include "collector/collectortest.h"
#include "platform.h"
#include "testutil.h"

namespace {

// One command as the server read it; command "?" for bytes that are none.
struct Cmd {
  long txnr = -1;
  std::string command;
  std::string data;
};

// The answer Debian's RELP server gives to an open, byte for byte.
const std::string kDebianOpen =
    "1 rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,"
    "http://librelp.adiscon.com\ncommands=syslog\n";

std::string rsp(long txnr, const std::string& data) {
  return std::to_string(txnr) + " rsp " + std::to_string(data.size()) + " " + data + "\n";
}

// A RELP server on loopback: it accepts one connection at a time, parses
// what the target sends and says what the test tells it to.
class RelpServer {
 public:
  RelpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
  }
  ~RelpServer() {
    closeconn();
    close(fd_);
  }
  int port() const { return port_; }
  // Small buffers for the connections it accepts from now on.
  void smallbuffers() {
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  bool accepted() {
    if (conn_ < 0) {
      pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ >= 0) connects++;
      int on = 1;  // what the test says goes at once, each piece as it is cut
      if (conn_ >= 0) setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return conn_ >= 0;
  }
  void closeconn() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    raw_.clear();
    eof_ = false;
  }
  // The commands that have come whole since the last call.
  std::vector<Cmd> take() {
    std::vector<Cmd> out;
    if (!accepted()) return out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0) raw_.append(buf, size_t(n));
    if (n == 0) eof_ = true;
    for (;;) {
      size_t sp1 = raw_.find(' ');
      size_t sp2 = sp1 == std::string::npos ? sp1 : raw_.find(' ', sp1 + 1);
      size_t end = sp2 == std::string::npos ? sp2 : raw_.find_first_of(" \n", sp2 + 1);
      if (end == std::string::npos) break;
      Cmd c;
      c.txnr = std::stol(raw_.substr(0, sp1));
      c.command = raw_.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t len = std::stoul(raw_.substr(sp2 + 1, end - sp2 - 1));
      size_t data = end + (len > 0 ? 1 : 0);
      if (raw_.size() < data + len + 1) break;
      bool framed = (len > 0 ? raw_[end] == ' ' : raw_[end] == '\n') && raw_[data + len] == '\n';
      c.data = raw_.substr(data, len);
      if (!framed) c.command = "?";
      raw_.erase(0, data + len + 1);
      out.push_back(c);
    }
    return out;
  }
  void say(const std::string& bytes) {
    ASSERT_TRUE(accepted());
    ASSERT_EQ(send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The target closed its end in order (what it sent before is dropped).
  bool ended() {
    take();
    return eof_;
  }
  bool eof() const { return eof_; }  // seen by the last take
  int conn() const { return conn_; }
  int connects = 0;  // connections accepted

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string raw_;   // bytes not yet taken whole
  bool eof_ = false;  // the target closed its end
};

class RelpTest : public ::testing::Test {
 protected:
  TempDir dir;
  RelpServer server;
  logdest* sink = nullptr;  // takes the daemon's reports
  std::vector<Cmd> cmds;    // what the server got on its connection, in order
  Cmd opened;               // the last connection's open

  void SetUp() override {
    resetdaemon();
    unsetenv(kConsoleEnv);
    uint8_t m[kNumMasks] {};
    m[5] = 0x10;  // syslog.err
    sink = addfile(dir.file("sink"), m);
  }
  void TearDown() override { resetdaemon(); }

  std::string where() const { return "relp://127.0.0.1:" + std::to_string(server.port()); }
  logdest* target() {
    logdest* d = addrecord();
    cfline(("user.*\t@@" + where()).c_str(), d);
    return d;
  }
  static void pump(int waitms = 10) { pumpwait(waitms); }
  // Pumps until the server holds n commands of this connection, or ~5 s.
  void receive(size_t n) {
    for (int i = 0; i < 500 && cmds.size() < n; i++) {
      pump();
      for (const Cmd& c : server.take()) cmds.push_back(c);
    }
  }
  // Pumps a while, taking what comes.
  void settle(int rounds = 20) {
    for (int i = 0; i < rounds; i++) {
      pump(2);
      for (const Cmd& c : server.take()) cmds.push_back(c);
    }
  }
  // A new connection's open (kept in opened), answered as Debian's server
  // answers it; cmds is then empty.
  void open(const logdest* d) {
    cmds.clear();
    receive(1);
    ASSERT_GE(cmds.size(), 1u);
    opened = cmds[0];
    ASSERT_EQ(opened.command, "open");
    cmds.erase(cmds.begin());
    server.say(kDebianOpen);
    for (int i = 0; i < 100 && !d->tcp.ready; i++) pump();
    ASSERT_EQ(d->tcp.ready, 1);
  }
  // Pumps until the target's queue holds n entries, or ~1 s.
  static void until(const logdest* d, int64_t n) {
    for (int i = 0; i < 100 && d->tcp.entries != n; i++) pump();
    ASSERT_EQ(d->tcp.entries, n);
  }
  // The server drops its connection; the target notices.
  void drop(const logdest* d) {
    server.closeconn();
    cmds.clear();
    for (int i = 0; i < 100 && d->fd >= 0; i++) pump();
    ASSERT_EQ(d->fd, -1);
  }
  static std::string number(int i) {
    char b[16];
    snprintf(b, sizeof b, "%03d", i);
    return b;
  }
  static void send(int i) { logmsg(13, ("myprog[123]: entry " + number(i)).c_str(), "pc7", 0); }
  // The syslog command's data for entry i: the message of its stored frame,
  // whose octet count is the command's DATALEN.
  static std::string frame(int i) {
    return "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 myprog 123 - - entry " + number(i);
  }
  std::string reports() const { return readfile(dir.file("sink")); }
  std::string report(const std::string& text) const { return "jotterd: " + text + "\n"; }
  static void tick() {
    ontick(SIGALRM);
    alarm(0);  // the tick arms the next one
  }
  // The syslog commands among cmds from index from: their TXNRs and entries.
  std::vector<long> txnrs(size_t from = 0) const {
    std::vector<long> out;
    for (size_t i = from; i < cmds.size(); i++)
      if (cmds[i].command == "syslog") out.push_back(cmds[i].txnr);
    return out;
  }
};

// The open offers version 0, this software and the syslog command, as one
// frame with TXNR 1; nothing else goes before its answer. Debian's answer
// opens the session: the entries that waited go, numbered from 2, each as
// "TXNR syslog " and its stored frame.
TEST_F(RelpTest, OpenOfferAndDebiansAnswer) {
  logdest* d = target();
  for (int i = 0; i < 3; i++) send(i);
  receive(1);
  settle();
  ASSERT_EQ(cmds.size(), 1u) << "nothing before the open's answer";
  EXPECT_EQ(cmds[0].txnr, 1);
  EXPECT_EQ(cmds[0].command, "open");
  EXPECT_TRUE(std::regex_match(
      cmds[0].data,
      std::regex(
          "relp_version=0\nrelp_software=jotterd,[0-9]+\\.[0-9]+\\.[0-9]+\ncommands=syslog")))
      << cmds[0].data;
  EXPECT_EQ(d->tcp.ready, 0);
  server.say(kDebianOpen);
  receive(4);
  ASSERT_EQ(cmds.size(), 4u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cmds[size_t(i) + 1].txnr, i + 2);
    EXPECT_EQ(cmds[size_t(i) + 1].command, "syslog");
    EXPECT_EQ(cmds[size_t(i) + 1].data, frame(i));
  }
  EXPECT_EQ(d->tcp.ready, 1);
  EXPECT_EQ(reports(), "");
}

// An open's answer that does not make a session closes the connection,
// once reported; the entries wait and nothing but the open is ever sent;
// the next connect follows the back-off and offers the open again.
struct OpenRow {
  const char* name;
  std::string answer;
  const char* report;  // before " @@TARGET"
};
void PrintTo(const OpenRow& r, std::ostream* os) { *os << r.name; }
class RelpOpenTest : public RelpTest, public ::testing::WithParamInterface<OpenRow> {};
INSTANTIATE_TEST_SUITE_P(
    RelpTest, RelpOpenTest,
    ::testing::Values(OpenRow {"Not200",
                               rsp(1, "500 too many sessions\nrelp_version=0\ncommands=syslog"),
                               "session refused (500 too many sessions) by"},
                      OpenRow {"NoVersion", rsp(1, "200 OK\ncommands=syslog"),
                               "session refused (no relp_version) by"},
                      OpenRow {"NoSyslog", rsp(1, "200 OK\nrelp_version=0\ncommands=syslogx,other"),
                               "session refused (syslog not offered) by"},
                      OpenRow {"NoCommands", rsp(1, "200 OK\nrelp_version=0"),
                               "session refused (syslog not offered) by"},
                      OpenRow {"NoStatus", rsp(1, "OK\nrelp_version=0\ncommands=syslog"),
                               "protocol error (answer 1 without a status) from"}),
    [](const auto& info) { return info.param.name; });
TEST_P(RelpOpenTest, ClosesAndRetriesWithTheBackOff) {
  logdest* d = target();
  send(0);
  time_t t = kT0;
  for (int round = 0; round < 3; round++) {
    cmds.clear();
    receive(1);
    ASSERT_EQ(cmds.size(), 1u) << "round " << round;
    EXPECT_EQ(cmds[0].command, "open");
    server.say(GetParam().answer);
    for (int i = 0; i < 100 && d->fd >= 0; i++) pump();
    ASSERT_EQ(d->fd, -1) << "round " << round;
    server.take();
    EXPECT_TRUE(server.ended());
    server.closeconn();
    EXPECT_EQ(d->tcp.retryat, t + (1 << round));
    EXPECT_EQ(d->tcp.entries, 1);
    EXPECT_EQ(d->tcp.ready, 0);
    t = d->tcp.retryat;
    setclock(t);
  }
  EXPECT_EQ(server.connects, 3);
  EXPECT_EQ(reports(), entry(0, std::string("jotterd: ") + GetParam().report + " @@" + where()));
}

// Entries leave the queue only at their 200, in order, with answers that
// come cut anywhere (here byte by byte); the connection stands throughout.
TEST_F(RelpTest, EntriesLeaveOnlyAtTheirAnswerCutAnywhere) {
  logdest* d = target();
  open(d);
  for (int i = 0; i < 3; i++) send(i);
  receive(3);
  ASSERT_EQ(txnrs(), (std::vector<long> {2, 3, 4}));
  settle(5);
  EXPECT_EQ(d->tcp.entries, 3) << "sent is not delivered";
  const std::string answers = rsp(2, "200 OK") + rsp(3, "200 OK") + rsp(4, "200 OK");
  std::vector<int64_t> left;
  for (char c : answers) {
    server.say(std::string(1, c));
    pump(5);
    pump(0);
    if (c == '\n') left.push_back(d->tcp.entries);
  }
  EXPECT_EQ(left, (std::vector<int64_t> {2, 1, 0}));
  EXPECT_GE(d->fd, 0);
  EXPECT_EQ(reports(), "");
}

// A collector that does not answer gets at most 128 commands; each answer
// lets one more go, numbered on. The numbers wrap after 999,999,999 to 1.
TEST_F(RelpTest, WindowIsNeverExceeded) {
  logdest* d = target();
  open(d);
  for (int i = 0; i < 300; i++) send(i);
  receive(kRelpWindow);
  settle(50);
  ASSERT_EQ(cmds.size(), size_t(kRelpWindow));
  for (int i = 0; i < kRelpWindow; i++) {
    EXPECT_EQ(cmds[size_t(i)].txnr, i + 2);
    EXPECT_EQ(cmds[size_t(i)].data, frame(i));
  }
  server.say(rsp(2, "200 OK") + rsp(3, "200 OK"));
  receive(kRelpWindow + 2);
  settle(20);
  ASSERT_EQ(cmds.size(), size_t(kRelpWindow) + 2);
  EXPECT_EQ(cmds[kRelpWindow].txnr, kRelpWindow + 2);
  EXPECT_EQ(cmds[kRelpWindow + 1].data, frame(kRelpWindow + 1));
  EXPECT_EQ(d->tcp.entries, 298);
}

// The numbers of a session wrap after 999,999,999 to 1 (never 0, never ten
// digits), and the answers to them are taken.
TEST_F(RelpTest, NumbersWrapToOne) {
  logdest* d = target();
  open(d);
  d->tcp.session->txnr = kRelpTxnrMax - 2;  // as after 999,999,997 commands
  for (int i = 0; i < 3; i++) send(i);
  receive(3);
  ASSERT_EQ(txnrs(), (std::vector<long> {999999998, 999999999, 1}));
  server.say(rsp(999999998, "200 OK") + rsp(999999999, "200 OK") + rsp(1, "200 OK"));
  for (int i = 0; i < 100 && d->tcp.entries > 0; i++) pump();
  EXPECT_EQ(d->tcp.entries, 0);
  EXPECT_GE(d->fd, 0);
}

// A break with commands outstanding: the unanswered ones come again on
// the next session, in order, numbered anew after its open; at the tick
// they are told as sent again and possibly duplicated, none as lost.
TEST_F(RelpTest, BreakSendsTheUnansweredAgainInOrder) {
  logdest* d = target();
  open(d);
  for (int i = 0; i < 10; i++) send(i);
  receive(10);
  ASSERT_EQ(cmds.size(), 10u);
  server.say(rsp(2, "200 OK") + rsp(3, "200 OK") + rsp(4, "200 OK") + rsp(5, "200 OK"));
  for (int i = 0; i < 100 && d->tcp.entries > 6; i++) pump();
  ASSERT_EQ(d->tcp.entries, 6);
  drop(d);
  EXPECT_EQ(reports(), entry(0, "jotterd: connection closed by @@" + where()));
  setclock(kT0 + 1);
  open(d);
  EXPECT_EQ(opened.txnr, 1);
  receive(6);
  ASSERT_EQ(cmds.size(), 6u);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(cmds[size_t(i)].txnr, i + 2);
    EXPECT_EQ(cmds[size_t(i)].data, frame(i + 4));
  }
  std::string answers;
  for (int i = 0; i < 6; i++) answers += rsp(i + 2, "200 OK");
  server.say(answers);
  for (int i = 0; i < 100 && d->tcp.entries > 0; i++) pump();
  EXPECT_EQ(d->tcp.entries, 0);
  tick();
  const std::string at = "jotterd: @@" + where() + ": ";
  EXPECT_EQ(reports(), entry(0, "jotterd: connection closed by @@" + where()) +
                           entry(1, at + "connection lost, 6 entries sent again") +
                           entry(1, at + "6 entries possibly duplicated"));
}

// Only what wholly reached the socket is possibly duplicated: commands
// still in the daemon's own buffer when the connection breaks are sent
// again without that count.
TEST_F(RelpTest, OnlyWhatReachedTheSocketIsPossiblyDuplicated) {
  server.smallbuffers();
  logdest* d = target();
  open(d);
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string pad(900, 'p');
  for (int i = 0; i < kRelpWindow; i++)
    logmsg(13, ("p: " + number(i) + " " + pad).c_str(), "pc7", 0);
  for (int i = 0; i < 20; i++) pump(2);  // the server reads nothing
  const relpsession* s = d->tcp.session;
  const long given = s->waiting;
  ASSERT_GT(s->outlen, s->outat) << "the socket took every command";
  struct linger reset {
    1, 0
  };
  setsockopt(server.conn(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  drop(d);
  EXPECT_EQ(d->tcp.entries, kRelpWindow);
  tick();
  const std::string text = reports();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(": connection lost, ([0-9]+) entries sent again\n")))
      << text;
  long again = std::stol(m[1]);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(": ([0-9]+) entries possibly duplicated\n")))
      << text;
  long dupes = std::stol(m[1]);
  EXPECT_GT(dupes, 0);
  EXPECT_LT(again, given) << "what never left the daemon was counted as given";
  EXPECT_LE(dupes, again);
  EXPECT_GE(dupes, again - 1) << "at most one command is cut";
  EXPECT_EQ(text.find("possibly lost"), std::string::npos) << text;
}

// What the collector says that is no RELP answer in order ends the
// connection, once reported; the entry waits and goes on the next session.
struct ErrorRow {
  const char* name;
  bool answerfirst;  // the entry's 200 comes before what is said
  std::string said;
  const char* why;
};
void PrintTo(const ErrorRow& r, std::ostream* os) { *os << r.name; }
class RelpErrorTest : public RelpTest, public ::testing::WithParamInterface<ErrorRow> {};
INSTANTIATE_TEST_SUITE_P(
    RelpTest, RelpErrorTest,
    ::testing::Values(
        ErrorRow {"WrongTxnr", false, rsp(3, "200 OK"), "answer 3 to command 2"},
        ErrorRow {"TxnrZero", false, rsp(0, "200 OK"), "answer 0 to command 2"},
        ErrorRow {"Garbage", false, "hello there\n", "no frame"},
        ErrorRow {"LongTxnr", false, "1234567890 rsp 6 200 OK\n", "no frame"},
        ErrorRow {"LongCommand", false, "2 " + std::string(33, 'r') + " 0\n", "no frame"},
        ErrorRow {"DatalenTooLarge", false, "2 rsp 4097 200 OK", "DATALEN over 4096"},
        ErrorRow {"DatalenTenDigits", false, "2 rsp 0000000006 200 OK\n", "no frame"},
        ErrorRow {"MissingLf", false, "2 rsp 6 200 OKX", "no LF after the data"},
        ErrorRow {"BlankForNoData", false, "2 rsp 0 \n", "no LF after the data"},
        ErrorRow {"AnswerToNothing", true, rsp(2, "200 OK"), "answer 2 to no command"},
        ErrorRow {"UnknownCommand", false, "2 syslog 0\n", "command \"syslog\""},
        ErrorRow {"NoStatus", false, rsp(2, "OK"), "answer 2 without a status"}),
    [](const auto& info) { return info.param.name; });
TEST_P(RelpErrorTest, ClosesTheConnectionWithAReport) {
  const ErrorRow& row = GetParam();
  logdest* d = target();
  open(d);
  send(0);
  receive(1);
  ASSERT_EQ(cmds.size(), 1u);
  if (row.answerfirst) {
    server.say(rsp(2, "200 OK"));
    for (int i = 0; i < 100 && d->tcp.entries > 0; i++) pump();
    ASSERT_EQ(d->tcp.entries, 0);
  }
  server.say(row.said);
  for (int i = 0; i < 100 && d->fd >= 0; i++) pump();
  ASSERT_EQ(d->fd, -1);
  EXPECT_TRUE(server.ended());
  EXPECT_EQ(reports(),
            entry(0, "jotterd: protocol error (" + std::string(row.why) + ") from @@" + where()));
  EXPECT_EQ(d->tcp.entries, row.answerfirst ? 0 : 1) << "the entry waits";
  if (row.answerfirst) send(1);
  server.closeconn();
  setclock(kT0 + 1);
  open(d);
  receive(1);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].data, frame(row.answerfirst ? 1 : 0));
}

// A status other than 200 refuses that entry: it leaves the queue, is told
// at the tick with the collector's words, and is never sent again; the
// session goes on.
TEST_F(RelpTest, RefusedEntryIsToldAndNotResent) {
  logdest* d = target();
  open(d);
  for (int i = 0; i < 4; i++) send(i);
  receive(4);
  ASSERT_EQ(cmds.size(), 4u);
  server.say(rsp(2, "200 OK") + rsp(3, "503 busy\nretry=later") + rsp(4, "200 OK") +
             rsp(5, "500 message\tnot wanted"));
  for (int i = 0; i < 100 && d->tcp.entries > 0; i++) pump();
  EXPECT_EQ(d->tcp.entries, 0);
  EXPECT_GE(d->fd, 0);
  send(4);
  receive(5);
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[4].txnr, 6);
  EXPECT_EQ(cmds[4].data, frame(4)) << "nothing sent again";
  tick();
  EXPECT_EQ(reports(),
            entry(0, "jotterd: @@" + where() + ": 2 entries refused: 500 message?not wanted"));
}

// "0 serverclose 0" is the collector's close: the connection ends as one
// that the collector closed, and what was not answered goes again.
TEST_F(RelpTest, ServerCloseHintEndsTheConnection) {
  logdest* d = target();
  open(d);
  for (int i = 0; i < 2; i++) send(i);
  receive(2);
  server.say(rsp(2, "200 OK") + "0 serverclose 0\n");
  for (int i = 0; i < 100 && d->fd >= 0; i++) pump();
  ASSERT_EQ(d->fd, -1);
  EXPECT_EQ(d->tcp.entries, 1);
  EXPECT_EQ(reports(), entry(0, "jotterd: connection closed by @@" + where()));
  server.closeconn();
  setclock(kT0 + 1);
  open(d);
  receive(1);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].data, frame(1));
}

// A session that goes silent is given up: an open without its answer
// after the connect's 10 s as a failed connect, a command without an
// answer after 30 s. Answers that keep coming keep the session.
TEST_F(RelpTest, SilentSessionIsGivenUp) {
  logdest* d = target();
  receive(1);
  ASSERT_EQ(cmds.size(), 1u);
  setclock(kT0 + 9);
  settle(5);
  EXPECT_GE(d->fd, 0) << "given up before its time";
  setclock(kT0 + 10);
  pump();
  ASSERT_EQ(d->fd, -1);
  EXPECT_EQ(reports(), entry(10, "jotterd: connect to @@" + where() + ": Connection timed out"));
  server.closeconn();

  setclock(kT0 + 20);
  for (int i = 0; i < 3; i++) send(i);
  open(d);
  receive(3);
  ASSERT_EQ(cmds.size(), 3u);
  setclock(kT0 + 45);
  server.say(rsp(2, "200 OK"));  // 25 s on: the wait starts again
  until(d, 2);
  setclock(kT0 + 55);
  server.say(rsp(3, "200 OK"));  // and again; 10 s apart, the session has shown it works
  until(d, 1);
  setclock(kT0 + 84);
  settle(5);
  EXPECT_GE(d->fd, 0) << "given up before 30 s without an answer";
  setclock(kT0 + 85);
  pump();
  ASSERT_EQ(d->fd, -1);
  EXPECT_EQ(reports(),
            entry(10, "jotterd: connect to @@" + where() + ": Connection timed out") +
                entry(85, "jotterd: no answer from @@" + where() + ": Connection timed out"));
  EXPECT_EQ(d->tcp.entries, 1);
}

// The back-off starts over once the session has shown that it works: 200
// answers at least 10 s apart. The open's answer shows nothing.
TEST_F(RelpTest, BackOffStartsOverOnlyAfterAnswersTenSecondsApart) {
  logdest* d = target();
  send(0);
  receive(1);
  server.say(rsp(1, "500 busy"));
  for (int i = 0; i < 100 && d->fd >= 0; i++) pump();
  server.closeconn();
  setclock(kT0 + 1);
  EXPECT_EQ(d->tcp.retry, 2);
  open(d);
  auto answerlast = [&] {
    receive(cmds.size() + 1);
    server.say(rsp(cmds.back().txnr, "200 OK"));
    until(d, 0);
  };
  answerlast();  // entry 0, at 1 s
  setclock(kT0 + 10);
  send(1);
  answerlast();
  EXPECT_EQ(d->tcp.retry, 2) << "9 s";
  setclock(kT0 + 11);
  send(2);
  answerlast();
  EXPECT_EQ(d->tcp.retry, 1);
}

// The stop: the entries are answered, then "close 0" goes with the next
// number; Debian's server answers it with "rsp 0" and then its hint, and
// the connection is closed at once. A collector that answers nothing gets
// the close all the same, and its entries are not sent.
class RelpStopTest : public RelpTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(RelpTest, RelpStopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Answering" : "Silent"; });
TEST_P(RelpStopTest, ClosesTheSessionWithTheHandshake) {
  const bool answers = GetParam();
  {
    logdest* d = target();
    open(d);
    for (int i = 0; i < 5; i++) send(i);
    std::vector<Cmd> got;
    bool ended = false;
    std::thread collector([&] {
      for (int i = 0; i < 3000 && !ended; i++) {
        for (const Cmd& c : server.take()) {
          got.push_back(c);
          if (!answers) continue;
          if (c.command == "syslog") server.say(rsp(c.txnr, "200 OK"));
          if (c.command == "close")
            server.say(std::to_string(c.txnr) + " rsp 0\n0 serverclose 0\n");
        }
        ended = server.eof();
        usleep(1000);
      }
    });
    int64_t t0 = monotonicnanos();
    tcpdrain(1000000000);
    int64_t took = monotonicnanos() - t0;
    tcpreportunsent();
    collector.join();
    EXPECT_TRUE(ended);
    server.closeconn();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got.back().command, "close");
    EXPECT_EQ(got.back().txnr, 7);
    EXPECT_EQ(got.back().data, "");
    EXPECT_EQ(d->fd, -1);
    const std::string text = reports();
    if (answers) {
      EXPECT_LT(took, 800000000) << "the close's answer ends the wait";
      EXPECT_EQ(text.find("not sent"), std::string::npos) << text;
      EXPECT_EQ(d->tcp.entries, 0);
    } else {
      EXPECT_GE(took, 900000000) << "the second is given";
      EXPECT_NE(text.find("jotterd: @@" + where() + ": 5 entries not sent, 0 dropped\n"),
                std::string::npos)
          << text;
      // They are back in the queue unwritten, as entries that never went:
      // what comes after the stop (the next session here) sends them all.
      open(d);
      receive(5);
      ASSERT_EQ(cmds.size(), 5u);
      for (int i = 0; i < 5; i++) EXPECT_EQ(cmds[size_t(i)].data, frame(i));
    }
  }
}

// A reload keeps the session and its queue: no new connection, no new
// open, the numbers go on, and an answer after the reload lets its entry
// go; one that drops the collector tells what had no answer.
TEST_F(RelpTest, ReloadKeepsTheSessionAndTheQueue) {
  writefile(dir.file("conf"), "user.*\t@@" + where() + "\n");
  writefile(dir.file("console"), "");
  setenv(kConsoleEnv, dir.file("console").c_str(), 1);
  const std::string conf = dir.file("conf");
  config_file = conf.c_str();
  init(0);
  ASSERT_NE(destlist, nullptr);
  open(destlist);
  send(0);
  send(1);
  receive(2);
  ASSERT_EQ(cmds.size(), 2u);
  server.say(rsp(2, "200 OK"));
  until(destlist, 1);
  int fd = destlist->fd;
  init(SIGHUP);
  EXPECT_EQ(destlist->fd, fd);
  EXPECT_EQ(destlist->tcp.entries, 1);
  EXPECT_EQ(destlist->tcp.ready, 1);
  server.say(rsp(3, "200 OK"));
  until(destlist, 0);
  send(2);
  receive(3);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[2].txnr, 4);
  EXPECT_EQ(cmds[2].data, frame(2));
  EXPECT_EQ(server.connects, 1);

  // A reload that drops the collector ends the session at once: what it
  // had not answered, written or not, is told as not sent.
  send(3);
  writefile(conf, "*.*\t" + dir.file("other") + "\n");
  init(SIGHUP);
  EXPECT_TRUE(server.ended());
  EXPECT_NE(readfile(dir.file("other")).find("jotterd: @@" + where() + ": 2 entries not sent\n"),
            std::string::npos)
      << readfile(dir.file("other"));
}

// "@@relp://host" uses port 2514; the port and the host are checked as for
// "@@host", and reports name the target as written.
TEST_F(RelpTest, TargetsAndPorts) {
  struct Row {
    const char* action;
    Kind kind;
    int port;
    const char* report;
  };
  const Row rows[] = {
      {"relp://127.0.0.1", Kind::FORWTCP, 2514, ""},
      {"relp://127.0.0.1:20514", Kind::FORWTCP, 20514, ""},
      {"relp://", Kind::UNUSED, 0, "jotterd: Error resolving hostname"},
      {"relp://127.0.0.1:0", Kind::UNUSED, 0, "jotterd: bad port in \"@@relp://127.0.0.1:0\""},
      {"relp://:2514", Kind::UNUSED, 0, "jotterd: Error resolving hostname"},
      {"relp://127.0.0.1:", Kind::UNUSED, 0, "jotterd: bad port in \"@@relp://127.0.0.1:\""},
  };
  for (const Row& r : rows) {
    size_t before = reports().size();
    logdest* d = addrecord();
    cfline((std::string("*.*\t@@") + r.action).c_str(), d);
    EXPECT_EQ(static_cast<int>(d->kind), static_cast<int>(r.kind)) << r.action;
    if (r.kind == Kind::FORWTCP) {
      EXPECT_EQ(ntohs(d->tcp.port), r.port) << r.action;
      EXPECT_EQ(d->tcp.relp, 1);
      EXPECT_NE(d->tcp.session, nullptr);
      EXPECT_STREQ(d->tcp.target.hostname, r.action);
      EXPECT_STREQ(d->tcp.name, "127.0.0.1");
    }
    std::string want = r.report[0] ? entry(0, r.report) : "";
    EXPECT_EQ(reports().substr(before), want) << r.action;
  }
  logdest* plain = addrecord();
  cfline("*.*\t@@127.0.0.1:2514", plain);
  EXPECT_EQ(plain->tcp.relp, 0);
  EXPECT_EQ(plain->tcp.session, nullptr);
}

}  // namespace
