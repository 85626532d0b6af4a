// collector.h -- the real collector of the end-to-end tests: Debian's
// rsyslog, unpacked from the package archive into the build tree, run as a
// black box in the peer namespace with a configuration of the test's that
// takes RFC 5424 over TCP, or over RELP with its RELP input, either one
// in the clear or inside TLS (its OpenSSL driver, certificates of the
// test's), and files each message's fields; and the fixture of a host
// "gate" with that collector across the veth. Its mount namespace has a /dev of its own,
// so it never meets this machine's /dev/log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {

constexpr const char* kCollectorAddr = "10.7.0.2";
constexpr const char* kSenderAddr = "10.7.0.3";  // a second host on the peer's side
constexpr int kCollectorPort = 5140;
constexpr int kRelpPort = 2514;
constexpr int kTlsPort = 6514;
inline const std::string kRsyslogd = std::string(COLLECTOR_DIR) + "/usr/sbin/rsyslogd";

// Where the unpacked libraries are: the multiarch folder that holds the
// collector's modules; "" when there is none.
inline std::string collectorlibs() {
  const std::string lib = std::string(COLLECTOR_DIR) + "/usr/lib";
  for (const std::string& name : listdir(lib))
    if (access((lib + "/" + name + "/rsyslog/imtcp.so").c_str(), R_OK) == 0)
      return lib + "/" + name;
  return "";
}

inline std::vector<std::string> lines(const std::string& text) {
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

// The sum of the counts N in a daemon's reports "@@TARGET: BEFORE N entries
// WHAT" in text (a file's entries, one a line), a report that the file
// holds as "last message repeated K times" counted K times more.
inline long reportedcount(const std::string& text, const std::string& target,
                          const std::string& before, const std::string& what) {
  const std::string head = "jotterd: @@" + target + ": " + before;
  const std::string tail = " entries " + what;
  const std::string repeated = " last message repeated ";
  long sum = 0;
  long last = 0;  // the count of the line before, for its repeats
  for (const std::string& l : lines(text)) {
    size_t at = l.find(head);
    bool counts = at != std::string::npos && l.size() >= tail.size() &&
                  l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    size_t rep = l.find(repeated);
    if (counts) {
      last = atol(l.c_str() + at + head.size());
      sum += last;
    } else if (rep != std::string::npos) {
      sum += last * atol(l.c_str() + rep + repeated.size());
    } else {
      last = 0;
    }
  }
  return sum;
}

// What a TLS input shows and asks: its CA file, certificate and key, and
// whether a sender must show a certificate valid under that CA.
struct TlsSide {
  std::string ca;
  std::string cert;
  std::string key;
  bool demand = false;
};

// The collector: rsyslogd listening in the peer namespace, on plain TCP
// (port kCollectorPort), RELP (kRelpPort), TCP inside TLS (kTlsPort) or
// RELP inside TLS (kRelpPort), or on a port of the test's (listenon),
// filing "HOSTNAME|APP-NAME|PROCID|facility|severity|MSG" per message.
class Collector {
 public:
  enum Input { kTcp, kRelp, kTls, kRelpTls };
  Collector(std::string dir, const PeerNs* peer, Input input = kTcp)
      : dir_(std::move(dir)), peer_(peer), input_(input) {}
  ~Collector() { stop(); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  std::string filedpath() const { return dir_ + "/collected"; }
  int port() const {
    if (port_ != 0) return port_;
    return input_ == kRelp || input_ == kRelpTls ? kRelpPort
           : input_ == kTls                      ? kTlsPort
                                                 : kCollectorPort;
  }
  void listenon(int port) { port_ = port; }
  void tls(TlsSide side) { tls_ = std::move(side); }

  // Started, and ready once it accepts a connection (an empty one files
  // nothing).
  bool start() {
    return launch() && waituntil([&] { return probe(); }, Millis(20000));
  }
  // Started, not waited for.
  bool launch() {
    if (pid_ > 0) return false;
    mkdir((dir_ + "/rswork").c_str(), 0700);
    bool relp = input_ == kRelp || input_ == kRelpTls;
    const std::string module = relp ? "imrelp" : "imtcp";
    // Over RELP it answers for a message once it has filed it: no queue
    // of its own in between, so that what it answered for is in the file
    // when it is killed. Over plain TCP it keeps its queue, as a collector
    // does by default.
    const std::string queue = relp ? "main_queue(queue.type=\"Direct\")\n" : "";
    // TLS: TCP through the OpenSSL stream driver, RELP through librelp's.
    std::string global;
    std::string modopts;
    std::string inopts;
    if (input_ == kTls) {
      global = " DefaultNetstreamDriver=\"ossl\" DefaultNetstreamDriverCAFile=\"" + tls_.ca +
               "\" DefaultNetstreamDriverCertFile=\"" + tls_.cert +
               "\" DefaultNetstreamDriverKeyFile=\"" + tls_.key + "\"";
      modopts = std::string(" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\"") +
                " StreamDriver.AuthMode=\"" + (tls_.demand ? "x509/certvalid" : "anon") + "\"";
    } else if (input_ == kRelpTls) {
      inopts = " tls=\"on\" tls.tlslib=\"openssl\" tls.cacert=\"" + tls_.ca + "\" tls.mycert=\"" +
               tls_.cert + "\" tls.myprivkey=\"" + tls_.key + "\"" +
               (tls_.demand ? " tls.authmode=\"certvalid\"" : "");
    }
    std::string conf =
        "global(workDirectory=\"" + dir_ + "/rswork\"" + global + ")\n" + queue + "module(load=\"" +
        module + "\"" + modopts +
        ")\n"
        "input(type=\"" +
        module + "\" address=\"" + kCollectorAddr + "\" port=\"" + std::to_string(port()) + "\"" +
        inopts +
        ")\n"
        "template(name=\"fields\" type=\"string\" string=\"%hostname%|%app-name%|%procid%|"
        "%syslogfacility-text%|%syslogseverity-text%|%msg%\\n\")\n"
        "*.* action(type=\"omfile\" file=\"" +
        filedpath() + "\" template=\"fields\")\n";
    if (!writefile(dir_ + "/rsyslog.conf", conf)) return false;
    unlink((dir_ + "/rsyslog.pid").c_str());  // a killed one leaves it
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) child();
    return true;
  }
  // SIGTERM, and waited for.
  bool stop() { return end(SIGTERM); }
  // SIGKILL, and waited for: what it had not filed yet is gone.
  bool kill() { return end(SIGKILL); }
  // SIGSTOP: it reads nothing more, its host goes on acknowledging what
  // fits its buffers.
  bool hang() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  std::vector<std::string> filed(const std::string& app) const {
    std::vector<std::string> out;
    for (const std::string& l : lines(readfile(filedpath())))
      if (l.find("|" + app + "|") != std::string::npos) out.push_back(l);
    return out;
  }
  bool waitfiled(const std::string& app, size_t n, Millis timeout = Millis(60000)) const {
    return waituntil([&] { return filed(app).size() >= n; }, timeout);
  }
  std::string output() const { return readfile(dir_ + "/rsyslog.out"); }

 private:
  bool end(int sig) {
    if (pid_ <= 0) return true;
    ::kill(pid_, sig);
    int status = 0;
    bool ok = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ok;
  }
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
      writefile(keep, "");
      if (mount((std::string("/dev/") + dev).c_str(), keep.c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(126);
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) _exit(126);
    for (const char* dev : devs) {
      std::string at = std::string("/dev/") + dev;
      writefile(at, "");
      if (mount((dir_ + "/dev-" + dev).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(126);
    }
    dup2(out, 1);
    dup2(out, 2);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // The modules and the libraries they link to (the RELP input's
    // librelp) are all in the unpacked multiarch folder.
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
    a.sin_port = htons(static_cast<uint16_t>(port()));
    inet_pton(AF_INET, kCollectorAddr, &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  std::string dir_;
  const PeerNs* peer_;
  Input input_;
  TlsSide tls_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A host "gate" with the collector and a second sender across the veth.
class CollectorE2E : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!peer.make("collector.jotter.test"))
      GTEST_SKIP() << "e2e: no peer namespace: " << peer.error();
    ASSERT_TRUE(sethostname("gate"));
    ASSERT_TRUE(writehosts(std::string("127.0.0.1\tlocalhost\n10.7.0.1\tgate\n") + kCollectorAddr +
                           "\tcollector\n" + kSenderAddr + "\tpc7\n"));
    ASSERT_TRUE(
        runprogram({"ip", "addr", "add", std::string(kSenderAddr) + "/24", "dev", "vjot1"}, &peer));
  }
  static bool needcollector() {
    return access(kRsyslogd.c_str(), X_OK) == 0 && !collectorlibs().empty();
  }
  // The RELP input and the protocol's library beside the collector.
  static bool needrelp() {
    const std::string libs = collectorlibs();
    return needcollector() && access((libs + "/rsyslog/imrelp.so").c_str(), R_OK) == 0 &&
           access((libs + "/librelp.so.0").c_str(), R_OK) == 0;
  }
  std::string local(int i, const std::string& pad = "") {
    char b[16];
    snprintf(b, sizeof b, "%04d", i);
    return std::string("text ") + b + pad;
  }

  PeerNs peer;  // outlives the collector and daemons inside it
};

#define REQUIRE_COLLECTOR()                                                     \
  do {                                                                          \
    if (!needcollector())                                                       \
      GTEST_SKIP() << "e2e: no collector at " << e2e::kRsyslogd                 \
                   << " (make test fetches rsyslog from Debian's archive with " \
                      "tests/collector.sh; the archive could not be reached)";  \
  } while (0)

#define REQUIRE_RELP_COLLECTOR()                                                      \
  do {                                                                                \
    if (!needrelp())                                                                  \
      GTEST_SKIP() << "e2e: no RELP input beside the collector at " << e2e::kRsyslogd \
                   << " (make test fetches rsyslog-relp and librelp0 from Debian's "  \
                      "archive with tests/collector.sh; the archive could not be "    \
                      "reached)";                                                     \
  } while (0)

}  // namespace e2e
