// collector_test.cpp -- jotterd in front of a real collector: Debian's
// rsyslog, unpacked from the package archive into the build tree, run as a
// black box in the peer namespace with a configuration of the test's that
// takes RFC 5424 over TCP and files each message's fields. Its mount
// namespace has a /dev of its own, so it never meets this machine's
// /dev/log. Also here: -H, the sender's host in the entries of a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Millis;

constexpr const char* kCollectorAddr = "10.7.0.2";
constexpr const char* kSenderAddr = "10.7.0.3";  // a second host on the peer's side
constexpr int kCollectorPort = 5140;
const std::string kRsyslogd = std::string(COLLECTOR_DIR) + "/usr/sbin/rsyslogd";

// Where the unpacked libraries are: the multiarch folder that holds the
// collector's modules; "" when there is none.
std::string collectorlibs() {
  const std::string lib = std::string(COLLECTOR_DIR) + "/usr/lib";
  for (const std::string& name : listdir(lib))
    if (access((lib + "/" + name + "/rsyslog/imtcp.so").c_str(), R_OK) == 0)
      return lib + "/" + name;
  return "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The collector: rsyslogd listening on TCP in the peer namespace, filing
// "HOSTNAME|APP-NAME|PROCID|facility|severity|MSG" per message.
class Collector {
 public:
  Collector(std::string dir, const e2e::PeerNs* peer) : dir_(std::move(dir)), peer_(peer) {}
  ~Collector() { stop(); }
  std::string filedpath() const { return dir_ + "/collected"; }

  bool start() {
    mkdir((dir_ + "/rswork").c_str(), 0700);
    std::string conf =
        "global(workDirectory=\"" + dir_ +
        "/rswork\")\n"
        "module(load=\"imtcp\")\n"
        "input(type=\"imtcp\" address=\"" +
        kCollectorAddr + "\" port=\"" + std::to_string(kCollectorPort) +
        "\")\n"
        "template(name=\"fields\" type=\"string\" string=\"%hostname%|%app-name%|%procid%|"
        "%syslogfacility-text%|%syslogseverity-text%|%msg%\\n\")\n"
        "*.* action(type=\"omfile\" file=\"" +
        filedpath() + "\" template=\"fields\")\n";
    if (!e2e::writefile(dir_ + "/rsyslog.conf", conf)) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) child();
    // Ready once it accepts a connection (an empty one files nothing).
    return e2e::waituntil([&] { return probe(); }, Millis(20000));
  }
  // SIGTERM, and waited for.
  bool stop() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ok = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ok;
  }
  std::vector<std::string> filed(const std::string& app) const {
    std::vector<std::string> out;
    for (const std::string& l : lines(e2e::readfile(filedpath())))
      if (l.find("|" + app + "|") != std::string::npos) out.push_back(l);
    return out;
  }
  bool waitfiled(const std::string& app, size_t n, Millis timeout = Millis(60000)) const {
    return e2e::waituntil([&] { return filed(app).size() >= n; }, timeout);
  }
  std::string output() const { return e2e::readfile(dir_ + "/rsyslog.out"); }

 private:
  [[noreturn]] void child() {
    int out = open((dir_ + "/rsyslog.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || setns(peer_->netfd(), CLONE_NEWNET) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(126);
    // A /dev of its own, with the three devices it reads: nothing it does
    // there reaches the machine's.
    const char* devs[] = {"null", "urandom", "random"};
    for (const char* dev : devs) {
      std::string keep = dir_ + "/dev-" + dev;
      e2e::writefile(keep, "");
      if (mount((std::string("/dev/") + dev).c_str(), keep.c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(126);
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) _exit(126);
    for (const char* dev : devs) {
      std::string at = std::string("/dev/") + dev;
      e2e::writefile(at, "");
      if (mount((dir_ + "/dev-" + dev).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(126);
    }
    dup2(out, 1);
    dup2(out, 2);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    std::string libs = collectorlibs();
    setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
    std::string conf = dir_ + "/rsyslog.conf";
    std::string pid = dir_ + "/rsyslog.pid";
    std::string mods = libs + "/rsyslog";
    execl(kRsyslogd.c_str(), "rsyslogd", "-n", "-f", conf.c_str(), "-i", pid.c_str(), "-M",
          mods.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool probe() const {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kCollectorPort);
    inet_pton(AF_INET, kCollectorAddr, &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  std::string dir_;
  const e2e::PeerNs* peer_;
  pid_t pid_ = -1;
};

// A host "gate" with the collector and a second sender across the veth.
class CollectorE2E : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!peer.make("collector.jotter.test"))
      GTEST_SKIP() << "e2e: no peer namespace: " << peer.error();
    ASSERT_TRUE(sethostname("gate"));
    ASSERT_TRUE(writehosts(std::string("127.0.0.1\tlocalhost\n10.7.0.1\tgate\n") + kCollectorAddr +
                           "\tcollector\n" + kSenderAddr + "\tpc7\n"));
    ASSERT_TRUE(e2e::runprogram(
        {"ip", "addr", "add", std::string(kSenderAddr) + "/24", "dev", "vjot1"}, &peer));
  }
  static bool needcollector() {
    return access(kRsyslogd.c_str(), X_OK) == 0 && !collectorlibs().empty();
  }
  std::string local(int i, const std::string& pad = "") {
    char b[16];
    snprintf(b, sizeof b, "%04d", i);
    return std::string("text ") + b + pad;
  }

  e2e::PeerNs peer;  // outlives the collector and daemons inside it
};

#define REQUIRE_COLLECTOR()                                                     \
  do {                                                                          \
    if (!needcollector())                                                       \
      GTEST_SKIP() << "e2e: no collector at " << kRsyslogd                      \
                   << " (make test fetches rsyslog from Debian's archive with " \
                      "tests/collector.sh; the archive could not be reached)";  \
  } while (0)

// 700 local messages, sent while the collector runs, while it is stopped
// and after it has started again: all filed once, in order, fields exact;
// a datagram from another host is filed under that host's name.
TEST_F(CollectorE2E, NothingLostAcrossACollectorRestart) {
  REQUIRE_COLLECTOR();
  Collector rs(dir(), &peer);
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(
      writefile(e2e::kConfigName, "user.*\t@@collector:" + std::to_string(kCollectorPort) + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  auto sendrange = [&](int from, int to) {
    for (int i = from; i < to; i++)
      ASSERT_TRUE(jd.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + local(i)));
  };
  sendrange(0, 300);
  ASSERT_TRUE(rs.waitfiled("myprog", 300)) << rs.output();
  ASSERT_TRUE(rs.stop());
  sendrange(300, 500);
  ASSERT_TRUE(rs.start()) << rs.output();
  sendrange(500, 700);
  ASSERT_TRUE(e2e::sendudp("<13>myprog[7]: from afar", "10.7.0.1", kSenderAddr, 0, &peer));
  ASSERT_TRUE(rs.waitfiled("myprog", 701)) << jd.report();
  // The datagram comes in on the other socket, so it may be taken between
  // any two of the local ones: order holds within each sender.
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), 701u);
  std::vector<std::string> mine;
  int afar = 0;
  for (const std::string& l : got) {
    if (l == "pc7|myprog|7|user|notice|from afar")
      afar++;
    else
      mine.push_back(l);
  }
  EXPECT_EQ(afar, 1);
  ASSERT_EQ(mine.size(), 700u);
  for (int i = 0; i < 700; i++)
    ASSERT_EQ(mine[static_cast<size_t>(i)], "gate|myprog|123|user|notice|" + local(i)) << i;
  EXPECT_EQ(jd.stop(), 0);
}

// A collector away for longer than the queue holds: the newest entries are
// dropped and counted, the count is reported once the queue has room, and
// what was kept reaches the collector in order.
TEST_F(CollectorE2E, QueueThatFillsKeepsTheOldestAndSaysHowManyWentMissing) {
  REQUIRE_COLLECTOR();
  Collector rs(dir(), &peer);
  ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t@@collector:" + std::to_string(kCollectorPort) +
                                              "\n" + "syslog.*\t" + path("reports") + "\n" +
                                              "local0.*\t" + path("marker") + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  const std::string pad = " " + std::string(900, 'q');  // the datagram is under 1024 bytes
  const int sent = 6000;                                // about 5.6 MB: more than the 4 MiB queue
  for (int i = 0; i < sent; i++)
    ASSERT_TRUE(jd.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + local(i, pad)));
  ASSERT_TRUE(jd.sendlocal("<134>all queued"));  // taken after every entry before it
  ASSERT_TRUE(e2e::waitfiletext(path("marker"), "all queued\n", Millis(30000)));
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(e2e::waitfiletext(path("reports"), " entries dropped\n", Millis(60000)))
      << e2e::readfile(path("reports"));
  std::string reports = e2e::readfile(path("reports"));
  size_t at = reports.find("jotterd: @@collector:5140: queue full, ");
  ASSERT_NE(at, std::string::npos) << reports;
  int dropped = atoi(reports.c_str() + at + strlen("jotterd: @@collector:5140: queue full, "));
  // Every frame has the same size: the queue keeps as many as fit.
  std::string msg = "<13>1 2026-12-18T21:30:00.123456+00:00 gate myprog 123 - - " + local(0, pad);
  int frame = static_cast<int>(std::to_string(msg.size()).size() + 1 + msg.size());
  int kept = (4 << 20) / frame;
  EXPECT_EQ(dropped, sent - kept) << reports;
  ASSERT_TRUE(rs.waitfiled("myprog", static_cast<size_t>(kept))) << rs.output();
  usleep(300000);  // and nothing more, nothing twice
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), static_cast<size_t>(kept));
  for (int i = 0; i < kept; i++)
    ASSERT_EQ(got[static_cast<size_t>(i)], "gate|myprog|123|user|notice|" + local(i, pad)) << i;
  EXPECT_EQ(jd.stop(), 0);
}

// The stop gives an unreachable collector its second, no more, and says
// what it could not send before the daemon's last word.
TEST_F(CollectorE2E, StopReportsWhatTheCollectorDidNotTake) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t@@collector:" + std::to_string(kCollectorPort) +
                                              "\n" + "syslog.*\t" + path("reports") + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(jd.sendlocal("<13>myprog: " + local(i)));
  ASSERT_TRUE(jd.sendlocal("<46>jotterd-test: all sent"));
  ASSERT_TRUE(e2e::waitfiletext(path("reports"), "all sent\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::string reports = readfile("reports");
  size_t unsent = reports.find(" jotterd: @@collector:5140: 5 entries not sent, 0 dropped\n");
  size_t last = reports.find(" jotterd: exiting on signal 15\n");
  EXPECT_NE(unsent, std::string::npos) << reports;
  EXPECT_NE(last, std::string::npos) << reports;
  EXPECT_LT(unsent, last) << reports;
}

// -H: an entry from a named UDP sender carries its name, one from the local
// socket this host's; without -H the same entries are as ever.
TEST_F(CollectorE2E, SenderHostInFileEntries) {
  for (bool withh : {true, false}) {
    SCOPED_TRACE(withh ? "-H" : "no -H");
    std::string log = withh ? "withh.log" : "without.log";
    ASSERT_TRUE(writefile(e2e::kConfigName, "user.*\t" + path(log) + "\n"));
    e2e::Daemon d(dir(), withh ? "withh" : "without");
    ASSERT_TRUE(d.start(withh ? e2e::stdargs({"-H"}) : e2e::stdargs()));
    ASSERT_TRUE(d.waitready());
    ASSERT_TRUE(e2e::sendudp("<13>far: away", "10.7.0.1", kSenderAddr, 0, &peer));
    ASSERT_TRUE(e2e::waitfiletext(path(log), "far: away\n"));
    ASSERT_TRUE(d.sendlocal("<13>near: here"));
    ASSERT_TRUE(e2e::waitfiletext(path(log), "near: here\n"));
    std::vector<std::string> got = lines(readfile(log));
    ASSERT_EQ(got.size(), 2u);
    for (std::string& l : got) l = l.substr(20);  // the stamp and its blank
    if (withh)
      EXPECT_EQ(got, (std::vector<std::string> {"pc7 far: away", "gate near: here"}));
    else
      EXPECT_EQ(got, (std::vector<std::string> {"far: away", "near: here"}));
    EXPECT_EQ(d.stop(), 0);
  }
}

}  // namespace
