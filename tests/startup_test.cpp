// startup_test.cpp -- jotterd end to end: usage faults, delivery to the
// console without a configuration file, shutdown on SIGTERM with its trace,
// the start-up failures, and the harness's own peer-namespace plumbing.
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>

#include "harness.h"

namespace {

using e2e::Daemon;
using e2e::kConfigName;
using e2e::kPidName;
using e2e::kSocketName;

// The first of pieces that text does not hold in this order, or "".
std::string missinginorder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& p : pieces) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) return p;
    at = found + p.size();
  }
  return "";
}

// ==== Usage faults (no namespace needed: the daemon ends before start-up) ===

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  char option;  // the option getopt complains of, or 0 for an operand
};

TEST(StartupUsage, FaultsPrintUsageOnStderrAndExitOne) {
  const UsageCase cases[] = {
      {"unknown option", {"-x"}, 'x'},
      {"missing option argument", {"-f"}, 'f'},
      {"missing argument after good options", {"-d", "-p", "log.sock", "-i"}, 'i'},
      {"operand", {"extra"}, 0},
      {"operand after options", {"-d", "-p", "log.sock", "extra"}, 0},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Daemon d(tmp.path());
    e2e::StartOptions opts;
    opts.ownnetns = true;  // a faulty daemon must not bind the host's syslog port
    ASSERT_TRUE(d.start(c.args, opts));
    EXPECT_EQ(d.waitexit(), 1) << d.report();
    const std::string err = d.stderrtext();
    if (c.option == 0) {
      EXPECT_EQ(err, e2e::kUsage);
    } else {
      // getopt's own line naming the option, then the usage text.
      ASSERT_GT(err.size(), e2e::kUsage.size()) << err;
      const std::string first = err.substr(0, err.size() - e2e::kUsage.size());
      EXPECT_EQ(err.substr(first.size()), e2e::kUsage);
      EXPECT_EQ(first.find('\n'), first.size() - 1) << first;
      EXPECT_NE(first.find(std::string("'") + c.option + "'"), std::string::npos) << first;
    }
    EXPECT_EQ(d.stdouttext(), "");
    EXPECT_EQ(d.console(), "");
    // Nothing of start-up ran: no socket name, no PID file.
    EXPECT_EQ(listdir(tmp.path()), (std::set<std::string> {"jotterd.stdout", "jotterd.stderr"}));
  }
}

// ==== In the sandbox ========================================================

using StartupTest = e2e::SandboxTest;

// Without a configuration file the built-in one sends err and worse to the
// console, one terminal entry per message, from either socket.
TEST_F(StartupTest, NoConfigFileSendsErrFromBothSocketsToConsole) {
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  const std::string noconfig = std::string("cannot open ") + kConfigName + "\n";
  ASSERT_TRUE(jd.waitstdout(noconfig));
  EXPECT_EQ(jd.stdouttext(), noconfig);

  struct Route {
    const char* via;
    bool (*send)(Daemon&, std::string_view);
  };
  const Route routes[] = {
      {"local socket", [](Daemon& d, std::string_view b) { return d.sendlocal(b); }},
      {"udp 127.0.0.1:514", [](Daemon& d, std::string_view b) { return d.sendudp(b); }},
  };
  const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d backup failed\r\n)");
  for (const Route& r : routes) {
    SCOPED_TRACE(r.via);
    jd.clearconsole();
    const time_t before = time(nullptr);
    ASSERT_TRUE(r.send(jd, "<30>routine note"));   // daemon.info: below the console's err
    ASSERT_TRUE(r.send(jd, "<27>backup failed"));  // daemon.err
    ASSERT_TRUE(jd.waitconsole("backup failed\r\n"));
    const time_t after = time(nullptr);
    const std::string text = jd.console();
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
    auto entries = e2e::ttyentries(text);
    ASSERT_TRUE(entries.has_value()) << text;
    ASSERT_EQ(entries->size(), 1u) << text;
    EXPECT_GE((*entries)[0].when, before - 1) << (*entries)[0].stamp;
    EXPECT_LE((*entries)[0].when, after + 1) << (*entries)[0].stamp;
  }
  EXPECT_EQ(jd.stop(), 0);
}

TEST_F(StartupTest, TermSignalReportsOnConsoleRemovesSocketAndTraces) {
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.sendlocal("<27>backup failed"));
  ASSERT_TRUE(jd.waitconsole("backup failed\r\n"));
  ASSERT_TRUE(e2e::fileexists(path(kSocketName)));
  jd.clearconsole();

  EXPECT_EQ(jd.stop(), 0);
  EXPECT_TRUE(jd.waitconsole("jotterd: exiting on signal 15\r\n"));
  auto entries = e2e::ttyentries(jd.console());
  ASSERT_TRUE(entries.has_value()) << jd.console();
  ASSERT_EQ(entries->size(), 1u) << jd.console();
  EXPECT_EQ((*entries)[0].text, "jotterd: exiting on signal 15");
  EXPECT_FALSE(e2e::fileexists(path(kSocketName)));
  EXPECT_EQ(readfile(kPidName), std::to_string(jd.pid()) + "\n");  // shutdown leaves it

  // The trace, in order; the host is the namespace's host name up to its first dot.
  ASSERT_NE(hostname().find('.'), std::string::npos);
  const std::string from = "flags 0, from " + shorthost() + ", msg ";
  const std::string out = jd.stdouttext();
  EXPECT_EQ(missinginorder(out, {"off & running....\n", "init\n",
                                 std::string("cannot open ") + kConfigName + "\n", "readfds = 0x",
                                 "got a message (1, 0x", "strlen = 17, len = 17\n",
                                 "logmsg: pri 33, " + from + "backup failed\n",
                                 "Logging to TTY /CON\n", "jotterd: exiting on signal 15\n",
                                 "logmsg: pri 53, " + from + "jotterd: exiting on signal 15\n",
                                 "Logging to TTY /CON\n"}),
            "")
      << out;
  // The wait set holds the two sockets; the set returned holds one of them.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(readfds = 0x([0-9a-f]+)\n)"))) << out;
  const unsigned long waitset = std::stoul(m[1], nullptr, 16);
  EXPECT_EQ(std::popcount(waitset), 2) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(got a message \(1, 0x([0-9a-f]+)\)\n)")))
      << out;
  const unsigned long ready = std::stoul(m[1], nullptr, 16);
  EXPECT_EQ(std::popcount(ready), 1) << out;
  EXPECT_EQ(ready & waitset, ready) << out;
}

TEST_F(StartupTest, SocketInMissingDirectoryIsReportedAndEndsWithZero) {
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d", "-p", "nodir/log.sock"})));
  EXPECT_EQ(jd.waitexit(), 0);
  const std::string report =
      std::string("jotterd: cannot create nodir/log.sock: ") + strerror(ENOENT);
  EXPECT_TRUE(jd.waitconsole(report + "\r\n"));
  auto entries = e2e::ttyentries(jd.console());
  ASSERT_TRUE(entries.has_value()) << jd.console();
  ASSERT_EQ(entries->size(), 1u) << jd.console();  // stopdaemon(0) routes no exit report
  EXPECT_EQ((*entries)[0].text, report);
  EXPECT_NE(jd.stdouttext().find("cannot create nodir/log.sock (" + std::to_string(ENOENT) + ")\n"),
            std::string::npos)
      << jd.stdouttext();
  EXPECT_FALSE(e2e::fileexists(path(kPidName)));  // start-up ended before the PID file
}

TEST_F(StartupTest, PidFileInMissingDirectoryIsReportedAndDaemonRunsOn) {
  ASSERT_TRUE(jd.start(e2e::stdargs({"-i", "nodir/jotterd.pid"})));
  const std::string notice =
      "cannot open PID file nodir/jotterd.pid - pid=" + std::to_string(jd.pid()) + "\n";
  const std::string noconfig = std::string("cannot open ") + kConfigName + "\n";
  ASSERT_TRUE(jd.waitstdout(noconfig));
  EXPECT_EQ(jd.stdouttext(), notice + noconfig);

  ASSERT_TRUE(jd.sendlocal("<27>backup failed"));
  ASSERT_TRUE(jd.waitconsole("backup failed\r\n"));
  EXPECT_EQ(jd.stop(), 0);
  ASSERT_TRUE(jd.waitconsole("exiting on signal 15\r\n"));
  auto entries = e2e::ttyentries(jd.console());
  ASSERT_TRUE(entries.has_value()) << jd.console();
  ASSERT_EQ(entries->size(), 2u) << jd.console();
  EXPECT_EQ((*entries)[0].text, "backup failed");
  EXPECT_EQ((*entries)[1].text, "jotterd: exiting on signal 15");
}

// ==== Start-up without UDP ===================================================

// When the UDP socket cannot be had, start-up says why on the console and
// the daemon runs on without it: the local socket is served, and an "@host"
// line stays UNUSED, so nothing is forwarded. Each daemon here runs with -d
// on "*.*\t@127.0.0.1" and "*.*\t<its log>"; the trace lists the load.
class NoUdpTest : public e2e::SandboxTest {
 protected:
  static std::string config(const std::string& log) {
    return "*.*\t@127.0.0.1\n*.*\t" + log + "\n";
  }
  static void runswithoutudp(Daemon& d, const std::string& log, const std::string& report) {
    ASSERT_TRUE(d.waitready()) << d.report();
    ASSERT_TRUE(d.waitconsole("jotterd: " + report + "\r\n")) << d.report();
    ASSERT_TRUE(d.waitstdout("jotterd: restarted\n")) << d.report();
    std::string all;  // the masks of "*.*": every level of facilities 0..23, no marks
    for (int i = 0; i < 24; ++i) all += "0xff ";
    const std::string out = d.stdouttext();
    EXPECT_EQ(missinginorder(out, {"jotterd: " + report + "\n", "off & running....\n",
                                   "\n" + all + "X UNUSED: \n", all + "X FILE: " + log + "\n"}),
              "")
        << out;
    EXPECT_EQ(out.find("FORW"), std::string::npos) << out;
    std::smatch m;  // the wait set holds the local socket alone
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(readfds = 0x([0-9a-f]+)\n)"))) << out;
    EXPECT_EQ(std::popcount(std::stoul(m[1], nullptr, 16)), 1) << out;
    ASSERT_TRUE(d.sendlocal("<13>through the local socket"));
    EXPECT_TRUE(e2e::waitfiletext(log, " through the local socket\n")) << d.report();
    auto entries = e2e::ttyentries(d.console());
    ASSERT_TRUE(entries.has_value()) << d.console();
    ASSERT_EQ(entries->size(), 1u) << d.console();  // the report alone
    EXPECT_EQ((*entries)[0].text, "jotterd: " + report);
  }
};

// A services database without the syslog entry: no port to bind.
TEST_F(NoUdpTest, UnknownServiceIsReportedAndTheLocalSocketServed) {
  const std::string services = e2e::readfile("/etc/services");
  if (services.empty()) GTEST_SKIP() << "e2e: no /etc/services to stand in for";
  std::string without;
  for (size_t at = 0; at < services.size();) {
    size_t end = services.find('\n', at);
    end = end == std::string::npos ? services.size() : end + 1;
    const std::string line = services.substr(at, end - at);
    if (line.rfind("syslog", 0) != 0 || (line.size() > 6 && line[6] != ' ' && line[6] != '\t'))
      without += line;
    at = end;
  }
  ASSERT_TRUE(writefile("services", without));
  ASSERT_TRUE(bindover("services", "/etc/services")) << strerror(errno);
  if (getservbyname("syslog", "udp") != nullptr)
    GTEST_SKIP() << "e2e: syslog/udp is known beside /etc/services";

  const std::string log = path("app.log");
  ASSERT_TRUE(writefile(kConfigName, config(log)));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  runswithoutudp(jd, log, "syslog/udp: unknown service");
  EXPECT_EQ(jd.stop(), 0);
}

// A second daemon while the first holds the port: the second cannot bind,
// and what it would forward never reaches the first.
TEST_F(NoUdpTest, PortInUseIsReportedAndTheLocalSocketServed) {
  const std::string first = path("first.log");
  ASSERT_TRUE(writefile(kConfigName, "*.*\t" + first + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());  // the PID file comes after the sockets

  Daemon second(dir(), "second");
  const std::string log = path("second.log");
  ASSERT_TRUE(writefile("second.conf", config(log)));
  ASSERT_TRUE(second.start(
      e2e::stdargs({"-d", "-p", "second.sock", "-f", "second.conf", "-i", "second.pid"})));
  runswithoutudp(second, log, std::string("bind: ") + strerror(EADDRINUSE));

  ASSERT_TRUE(jd.sendudp("<13>to the holder of the port"));
  ASSERT_TRUE(e2e::waitfiletext(first, " to the holder of the port\n")) << jd.report();
  EXPECT_EQ(e2e::readfile(first).find("through the local socket"), std::string::npos)
      << "the second daemon forwarded";
  EXPECT_EQ(second.stop(), 0);
  EXPECT_EQ(jd.stop(), 0);
}

// ==== The harness's peer namespace ==========================================

using HarnessTest = e2e::SandboxTest;

// What later forwarding tests stand on: a veth pair into a second network
// and UTS namespace, a sink there, and a daemon running there.
TEST_F(HarnessTest, PeerNamespaceCarriesDatagramsAndRunsADaemon) {
  e2e::PeerNs peer;  // outlives the daemons and sinks inside it
  ASSERT_TRUE(peer.make("peer.jotter.test")) << peer.error();

  e2e::UdpSink sink;
  ASSERT_TRUE(sink.open("10.7.0.2", 5140, &peer));
  ASSERT_TRUE(e2e::sendudp("hello", "10.7.0.2", "10.7.0.1", 5140));
  auto got = sink.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "hello");
  EXPECT_EQ(got->from, "10.7.0.1");
  // The sink lives in the peer alone: nothing listens on the test's loopback.
  ASSERT_TRUE(e2e::sendudp("lost", "127.0.0.1", "", 5140));
  EXPECT_FALSE(sink.receive(e2e::Millis(200)).has_value());

  Daemon pd(dir(), "peer");
  e2e::StartOptions inpeer;
  inpeer.peer = &peer;
  ASSERT_TRUE(pd.start({"-d", "-p", "peer.sock", "-f", "peer.conf", "-i", "peer.pid"}, inpeer));
  ASSERT_TRUE(pd.waitready()) << pd.report();
  EXPECT_GE(pd.fdcount(), 5) << pd.report();  // 0, 1, 2 and the two sockets
  ASSERT_TRUE(e2e::sendudp("<27>over the wire", "10.7.0.2", "10.7.0.1"));
  EXPECT_TRUE(pd.waitconsole("over the wire\r\n")) << pd.report();
  EXPECT_TRUE(pd.waitstdout("cvthname(10.7.0.1)\n")) << pd.report();
  ASSERT_TRUE(pd.sendlocal("<27>by the local socket"));
  EXPECT_TRUE(pd.waitstdout("from peer, msg by the local socket\n")) << pd.report();
  EXPECT_EQ(jd.console(), "");  // the fixture's daemon never ran
  EXPECT_EQ(pd.stop(), 0);
  EXPECT_EQ(pd.fdcount(), -1);
}

}  // namespace

// ==== Signals around the first load ========================================

using SignalTimingTest = e2e::SandboxTest;

// A configuration FIFO holds the first load open for as long as the test
// keeps its writer: a signal sent then meets the daemon inside that load.
class FirstLoad {
 public:
  explicit FirstLoad(const std::string& path) {
    ok_ = mkfifo(path.c_str(), 0644) == 0 && (fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC)) >= 0;
  }
  ~FirstLoad() { finish(""); }
  bool ok() const { return ok_; }
  void finish(const std::string& text) {  // the file's text, then its end
    if (fd_ < 0) return;
    if (!text.empty() && write(fd_, text.data(), text.size()) < 0) ok_ = false;
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Before the hang-up handler exists, SIGHUP has its default effect.
TEST_F(SignalTimingTest, HangupDuringTheFirstLoadEndsTheDaemon) {
  FirstLoad load(path(e2e::kConfigName));
  ASSERT_TRUE(load.ok());
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitstdout("init\n"));
  jd.signal(SIGHUP);
  EXPECT_EQ(jd.waitexit(), e2e::killedby(SIGHUP));
}

// A termination signal during the load waits for the load's end, and the
// daemon then ends in order.
TEST_F(SignalTimingTest, TerminationDuringTheFirstLoadWaitsForItsEnd) {
  FirstLoad load(path(e2e::kConfigName));
  ASSERT_TRUE(load.ok());
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitstdout("init\n"));
  jd.signal(SIGTERM);
  EXPECT_EQ(jd.waitexit(e2e::Millis(300)), e2e::kRunning);
  load.finish("*.*\t/CON\n");
  EXPECT_EQ(jd.waitexit(), 0);
  EXPECT_TRUE(jd.waitconsole("jotterd: restart\r\n"));
  EXPECT_TRUE(jd.waitconsole("jotterd: exiting on signal 15\r\n"));
}

// SIGQUIT ends the daemon only when it is debugging; otherwise it is ignored.
TEST_F(SignalTimingTest, QuitEndsOnlyADebuggingDaemon) {
  writefile(e2e::kConfigName, "*.*\t/CON\n");
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.waitconsole("jotterd: restart\r\n"));
  jd.signal(SIGQUIT);
  ASSERT_TRUE(jd.sendlocal("still here"));
  ASSERT_TRUE(jd.waitconsole("still here\r\n"));
  EXPECT_TRUE(jd.running());
  EXPECT_EQ(jd.stop(), 0);

  e2e::Daemon traced(dir(), "traced");
  ASSERT_TRUE(traced.start(e2e::stdargs({"-d", "-p", "traced.sock", "-i", "traced.pid"})));
  ASSERT_TRUE(traced.waitready());
  ASSERT_TRUE(traced.waitstdout("jotterd: restarted\n"));
  traced.signal(SIGQUIT);
  EXPECT_EQ(traced.waitexit(), 0);
  EXPECT_TRUE(traced.waitconsole("jotterd: exiting on signal 3\r\n"));
}
