// outage_test.cpp -- jotterd end to end while the world around it fails for
// a while: a name server that takes every query and answers none, so that
// reverse lookups of UDP senders never end in time, or one that answers
// late; names still come from the hosts file where it has them, targets
// written as addresses need no name server, and no local sender waits for
// any of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "nameserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

constexpr const char* kNameServer = "10.53.0.53";

size_t countin(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The test's namespace gets a name server of its own: resolv.conf names
// it, nsswitch asks the hosts file first and then it. What the server does
// is the fixture's: SilentNameServerE2E binds its socket and never reads
// it, so queries are taken and dropped; SlowNameServerE2E answers as the
// test's rule says.
class NameServerE2E : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out;
    ASSERT_TRUE(e2e::runprogram(
        {"ip", "addr", "add", std::string(kNameServer) + "/32", "dev", "lo"}, nullptr, &out))
        << out;
    ASSERT_TRUE(writefile("resolv.conf", std::string("nameserver ") + kNameServer + "\n"));
    ASSERT_TRUE(writefile("nsswitch.conf", "hosts: files dns\n"));
    if (!e2e::fileexists("/etc/nsswitch.conf"))
      GTEST_SKIP() << "no /etc/nsswitch.conf to bind over";
    ASSERT_TRUE(bindover("nsswitch.conf", "/etc/nsswitch.conf"));
    ASSERT_TRUE(writehosts("127.0.0.1\tlocalhost\n127.0.1.1\t" + hostname() + " " + shorthost() +
                           "\n127.0.0.7\tpc7\n127.0.0.8\tpc8\n"));
    log = path("all.log");
  }
  bool startdaemon(std::initializer_list<std::string> extra = {}, const std::string& more = "") {
    return writefile(e2e::kConfigName, "*.*\t" + log + "\n" + more) &&
           jd.start(e2e::stdargs(extra)) && jd.waitready() &&
           e2e::waitfiletext(log, "jotterd: restart\n");
  }
  static std::string unnamed(int i) { return unnamedaddr(i); }

 public:
  // An unnamed sender: 127.1.x.y, whose reverse lookup goes to the name server.
  static std::string unnamedaddr(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }

 protected:
  std::string log;
};

class SilentNameServerE2E : public NameServerE2E {
 protected:
  void SetUp() override {
    NameServerE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    inet_pton(AF_INET, kNameServer, &sin.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << strerror(errno);
  }
  void TearDown() override {
    if (silent >= 0) close(silent);
    NameServerE2E::TearDown();
  }

  int silent = -1;
};

class SlowNameServerE2E : public NameServerE2E {
 protected:
  void TearDown() override {
    ns.stop();  // its thread ends before the next test makes namespaces
    NameServerE2E::TearDown();
  }
  bool serve(testdns::Rule rule) { return ns.start(kNameServer, std::move(rule)); }

  testdns::NameServer ns;
};

// One datagram from an unnamed sender holds the local socket not at all:
// the local messages sent right after it are all written at once, and it
// is written when its time to wait for the name is up.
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
  EXPECT_TRUE(e2e::waitfiletext(log, " from afar\n")) << "it waited aside for its name";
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

// ==== Under load =============================================================

// UDP from many senders that nobody names: sources 127.1.x.y, one bound
// socket each, taken in turn; a datagram every gap, or as fast as the
// thread can send them.
class Senders {
 public:
  ~Senders() { stop(); }
  bool start(int sources, std::chrono::microseconds gap, const std::string& text) {
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(e2e::syslogport()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < sources; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from {};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, NameServerE2E::unnamedaddr(i).c_str(), &from.sin_addr);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return false;
      fds_.push_back(fd);
    }
    running_ = true;
    thread_ = std::thread([this, gap, text] {
      const std::string dgram = "<13>" + text;
      auto next = Clock::now();
      for (size_t i = 0; running_; i++) {
        send(fds_[i % fds_.size()], dgram.data(), dgram.size(), MSG_DONTWAIT);
        sent_++;
        if (gap.count() == 0) continue;
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
    return true;
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  long sent() const { return sent_; }

 private:
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> running_ {false};
  std::atomic<long> sent_ {0};
};

// A collector that comes up late: a TCP listener on 127.0.0.1.
struct Listener {
  int fd = -1;
  int conn = -1;
  ~Listener() {
    if (conn >= 0) close(conn);
    if (fd >= 0) close(fd);
  }
  bool listenon(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
           listen(fd, 4) == 0;
  }
  bool accepted(Millis timeout) {
    pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
  }
  // What the connection brings until it holds text; false at the deadline.
  bool received(const std::string& text, Millis timeout) {
    std::string got;
    for (auto end = Clock::now() + timeout; got.find(text) == std::string::npos;) {
      pollfd p {conn, POLLIN, 0};
      if (Clock::now() > end) return false;
      if (poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// While every lookup of a sender hangs, targets written as addresses are
// used as ever: a UDP target loaded at a reload sends at once, and a
// collector at 127.0.0.1 that comes up late is connected at the next try
// of its back-off (the tries were at about 0, 1, 3 and 7 seconds).
TEST_F(SilentNameServerE2E, TargetsWrittenAsAddressesNeedNoLookup) {
  const std::string collector = "*.*\t@@127.0.0.1:10514\n";
  ASSERT_TRUE(startdaemon({}, collector));
  const auto started = Clock::now();
  Senders flood;
  ASSERT_TRUE(flood.start(1000, std::chrono::milliseconds(10), "from afar"));
  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open(kNameServer, 5514));
  std::this_thread::sleep_for(Millis(500));
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + log + "\n" + collector + "local0.*\t@" +
                                              kNameServer + ":5514\n"));
  jd.signal(SIGHUP);
  ASSERT_TRUE(
      e2e::waituntil([&] { return countin(readfile("all.log"), "jotterd: restart\n") == 2; }));
  ASSERT_TRUE(jd.sendlocal("<134>to the address"));
  auto got = sink.receive(Millis(3000));
  ASSERT_TRUE(got.has_value()) << "the UDP target was held";
  EXPECT_NE(got->bytes.find("to the address"), std::string::npos) << got->bytes;

  std::this_thread::sleep_until(started + Millis(3200));
  Listener up;
  ASSERT_TRUE(up.listenon(10514)) << strerror(errno);
  const auto listening = Clock::now();
  ASSERT_TRUE(up.accepted(Millis(15000))) << "never connected";
  EXPECT_LT(std::chrono::duration_cast<Millis>(Clock::now() - listening).count(), 8000)
      << "the back-off was at 4 s";
  EXPECT_TRUE(up.received("to the address", Millis(5000)));
  flood.stop();
  EXPECT_EQ(countin(readfile("all.log"), "Error resolving hostname"), 0u);
  EXPECT_EQ(jd.stop(), 0);
}

// A sender that the hosts file names is named while the lookup of another
// sender hangs.
TEST_F(SilentNameServerE2E, HostsFileSenderIsNamedWhileALookupHangs) {
  ASSERT_TRUE(startdaemon({"-H"}));
  ASSERT_TRUE(jd.sendudp("<13>hanging", unnamed(0)));
  ASSERT_TRUE(jd.sendudp("<13>named", "127.0.0.7"));
  ASSERT_TRUE(e2e::waitfiletext(log, " named\n"));
  EXPECT_NE(readfile("all.log").find(" pc7 named\n"), std::string::npos) << readfile("all.log");
  ASSERT_TRUE(e2e::waitfiletext(log, unnamed(0) + " hanging\n"));
  EXPECT_EQ(jd.stop(), 0);
}

// The first lookup of a daemon can take longer than 10 ms: on a loaded
// host the helper thread and the name service are set up then. Here every
// CPU is busy while the daemon starts, and the name server's answers take
// 60 ms: the first sender still gets its name, since no deadline runs
// before the first answer has come (a bounded wait); a later sender whose
// answer takes as long goes by its dotted quad.
TEST_F(SlowNameServerE2E, FirstSenderOfALoadedDaemonIsNamed) {
  ASSERT_TRUE(serve([](const std::string& name, uint16_t type) {
    if (type == testdns::kTypePtr && name == testdns::ptrname(unnamed(0)))
      return testdns::Reply {60, true, "first.test"};
    if (type == testdns::kTypePtr && name == testdns::ptrname(unnamed(1)))
      return testdns::Reply {60, true, "second.test"};
    return testdns::Reply {0, false, ""};
  }));
  std::vector<pid_t> hogs;
  cpu_set_t mine;
  const int cpus = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 2;
  for (int i = 0; i < cpus; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      setsid();                                // a scheduling group of its own, as the daemon has
      for (;;) asm volatile("" ::: "memory");  // a busy loop the compiler keeps
    }
    if (pid > 0) hogs.push_back(pid);
  }
  bool first = startdaemon({"-H"}) && jd.sendudp("<13>first", unnamed(0)) &&
               e2e::waitfiletext(log, " first\n");
  for (pid_t pid : hogs) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(first) << jd.report();
  EXPECT_NE(readfile("all.log").find(" first.test first\n"), std::string::npos)
      << readfile("all.log");
  ASSERT_TRUE(jd.sendudp("<13>second", unnamed(1)));
  ASSERT_TRUE(e2e::waitfiletext(log, " second\n"));
  EXPECT_NE(readfile("all.log").find(" " + unnamed(1) + " second\n"), std::string::npos)
      << readfile("all.log");
  EXPECT_EQ(jd.stop(), 0);
}

// A target's name that resolves only after 0.2 s, while the loop is kept
// busy by UDP from senders nobody names: the answer is acted on as it
// comes, so the entries after it are sent, and the report counts exactly
// the entries the target took while it was held.
TEST_F(SlowNameServerE2E, LateTargetAnswerIsUsedAtOnce) {
  ASSERT_TRUE(serve([](const std::string& name, uint16_t type) {
    if (name == "loghost.test" && type == testdns::kTypeA)
      return testdns::Reply {200, true, "127.0.0.2"};
    return testdns::Reply {0, false, ""};
  }));
  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open("127.0.0.2", 5514));
  ASSERT_TRUE(startdaemon({"-s", "2000000000"}, "local0.*\t@loghost.test:5514\n"));
  Senders flood;
  ASSERT_TRUE(flood.start(256, std::chrono::microseconds(0), "busy"));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(jd.sendlocal("<134>before " + std::to_string(i)));
  ASSERT_TRUE(e2e::waituntil([&] { return ns.answeredat("loghost.test") >= 0; }));
  std::this_thread::sleep_for(Millis(100));
  flood.stop();
  for (int i = 0; i < 50; i++) ASSERT_TRUE(jd.sendlocal("<134>after " + std::to_string(i)));
  int after = 0;
  for (auto got = sink.receive(Millis(3000)); got.has_value(); got = sink.receive(Millis(1000)))
    after += got->bytes.find(" after ") != std::string::npos;
  EXPECT_EQ(after, 50) << "entries sent after the answer came";
  const std::string report = "jotterd: loghost.test:5514: hostname resolved, ";
  ASSERT_TRUE(e2e::waitfiletext(log, report)) << jd.report();
  const std::string text = readfile("all.log");
  const size_t at = text.find(report);
  const long held = countin(text.substr(0, at), " before ");
  EXPECT_EQ(text.substr(at + report.size(), text.find('\n', at) - at - report.size()),
            std::to_string(held) + (held == 1 ? " entry not sent" : " entries not sent"));
  EXPECT_EQ(countin(text, report), 1u);
  EXPECT_EQ(jd.stop(), 0);
}

// A collector's name that the name server does not know for two seconds,
// then answers 300 ms late: the connect starts as the answer comes, not at
// the back-off's next step (by then four seconds away).
TEST_F(SlowNameServerE2E, LateCollectorAnswerConnectsAtOnce) {
  const int64_t start = testdns::nowms();
  std::atomic<int64_t> answerat {-1};
  ASSERT_TRUE(serve([&](const std::string& name, uint16_t type) {
    if (name != "loghost.test" || type != testdns::kTypeA) return testdns::Reply {0, false, ""};
    if (testdns::nowms() - start < 2000) return testdns::Reply {0, false, ""};
    int64_t none = -1;
    answerat.compare_exchange_strong(none, testdns::nowms() + 300);
    return testdns::Reply {300, true, "127.0.0.2"};
  }));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(5515);
  inet_pton(AF_INET, "127.0.0.2", &sin.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_TRUE(startdaemon({}, "local0.*\t@@loghost.test:5515\n"));
  ASSERT_TRUE(jd.sendlocal("<134>waits for the collector"));
  pollfd p {listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1) << "no connect" << jd.report();
  const int64_t connected = testdns::nowms();
  ASSERT_GE(answerat.load(), 0);
  EXPECT_LT(connected - answerat.load(), 1500) << "ms from the answer to the connect";
  close(listener);
  EXPECT_EQ(jd.stop(), 0);
}

// About a thousand datagrams a second from 200 senders that nobody names,
// each lookup answered ("no such name") after 8 ms: a local sender never
// waits long for the loop.
TEST_F(SlowNameServerE2E, LocalSenderWaitsLittleUnderManyUnnamedSenders) {
  ASSERT_TRUE(serve([](const std::string&, uint16_t type) {
    return testdns::Reply {type == testdns::kTypePtr ? 8 : 0, false, ""};
  }));
  ASSERT_TRUE(startdaemon());
  Senders flood;
  ASSERT_TRUE(flood.start(200, std::chrono::microseconds(1000), "from afar"));
  std::this_thread::sleep_for(Millis(300));
  long longest = 0;
  int n = 0;
  for (auto end = Clock::now() + Millis(3000); Clock::now() < end; n++) {
    auto t0 = Clock::now();
    ASSERT_TRUE(jd.sendlocal("<13>local " + std::to_string(n)));
    longest = std::max<long>(
        longest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    std::this_thread::sleep_for(Millis(2));
  }
  flood.stop();
  EXPECT_LT(longest, 20000) << "microseconds, the longest of " << n << " local sends";
  ASSERT_TRUE(e2e::waitfiletext(log, " local " + std::to_string(n - 1) + "\n"));
  EXPECT_GT(flood.sent(), 2500);
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
