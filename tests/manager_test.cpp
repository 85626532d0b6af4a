// manager_test.cpp -- jotterd under a service manager and at its stop: the
// test plays the manager (it binds the local socket, hands it over as
// descriptor 3, reads the readiness notices), and shows that nothing a send
// got accepted is lost at a stop or across a restart, that a flood cannot
// hold the stop, and that datagrams the kernel dropped from the UDP queue
// are reported at the next tick.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using e2e::Daemon;
using e2e::Millis;
using Clock = std::chrono::steady_clock;

// The daemon's syslog port on loopback, where the floods go.
sockaddr_in syslogloopback() {
  sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(e2e::syslogport()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

bool issocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The manager's end of NOTIFY_SOCKET: every notice with the sender's pid.
class NotifySink {
 public:
  explicit NotifySink(const std::string& name) : name_(name), fd_(bindlocal(name)) {
    int on = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  ~NotifySink() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }

  // Collects notices until pid has sent state (true), or the deadline.
  bool waitfor(pid_t pid, const std::string& state, Millis timeout = e2e::kWait) {
    return e2e::waituntil(
        [&] {
          collect();
          return has(pid, state);
        },
        timeout);
  }
  bool has(pid_t pid, const std::string& state) const {
    for (const auto& [from, text] : got_)
      if (from == pid && text == state) return true;
    return false;
  }
  // What pid sent, in order, joined by " ".
  std::string from(pid_t pid) {
    collect();
    std::string out;
    for (const auto& [who, text] : got_)
      if (who == pid) out += (out.empty() ? "" : " ") + text;
    return out;
  }
  size_t count() {
    collect();
    return got_.size();
  }

 private:
  void collect() {
    for (;;) {
      char buf[512];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov {buf, sizeof buf};
      msghdr msg {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) return;
      pid_t pid = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred {};
          memcpy(&cred, CMSG_DATA(c), sizeof cred);
          pid = cred.pid;
        }
      }
      got_.emplace_back(pid, std::string(buf, static_cast<size_t>(n)));
    }
  }
  std::string name_;
  int fd_;
  std::vector<std::pair<pid_t, std::string>> got_;
};

// A local sender that never pauses: "<13>seq N" for N = 0, 1, ..., each a
// blocking send on its own socket, so it waits whenever the queue is full.
// It ends at stop() or when a send fails; sent() counts the sends that the
// kernel accepted.
class Sender {
 public:
  explicit Sender(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tick {0, 100000};  // a blocked send looks at stop() this often
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
    sun_ = localaddr(path, &len_);
    thread_ = std::thread([this] { run(); });
  }
  ~Sender() { stop(); }
  long stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return sent_;
  }
  long sent() const { return sent_; }
  int error() const { return error_; }

 private:
  void run() {
    while (!stopping_) {
      std::string text = "<13>seq " + std::to_string(sent_.load());
      if (sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&sun_),
                 len_) != static_cast<ssize_t>(text.size())) {
        if (errno == EAGAIN) continue;  // still full: wait on
        error_ = errno;
        return;
      }
      sent_++;
    }
  }
  int fd_ = -1;
  sockaddr_un sun_ {};
  socklen_t len_ = 0;
  std::atomic<bool> stopping_ {false};
  std::atomic<long> sent_ {0};
  std::atomic<int> error_ {0};
  std::thread thread_;
};

// UDP senders to the daemon's port on loopback that never pause, until
// the object goes.
class UdpFlood {
 public:
  explicit UdpFlood(int threads) {
    for (int i = 0; i < threads; i++) {
      threads_.emplace_back([this] {
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = syslogloopback();
        while (flooding_)
          sendto(u, "<13>flood", 9, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(u);
      });
    }
  }
  ~UdpFlood() {
    flooding_ = false;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> flooding_ {true};
  std::vector<std::thread> threads_;
};

// The texts of a file's entries ("YYYY-MM-DD HH.MM.SS text" lines).
std::vector<std::string> texts(const std::string& file) {
  std::vector<std::string> out;
  std::istringstream in(e2e::readfile(file));
  for (std::string line; std::getline(in, line);)
    out.push_back(line.size() > 20 ? line.substr(20) : "");
  return out;
}

// "" when the file holds "seq 0" to "seq n-1" exactly once each, else what is wrong.
std::string eachonce(const std::vector<std::string>& lines, long n) {
  std::map<long, int> seen;
  for (const std::string& t : lines)
    if (t.rfind("seq ", 0) == 0) seen[std::stol(t.substr(4))]++;
  std::ostringstream bad;
  long faults = 0;
  for (long i = 0; i < n; i++) {
    auto it = seen.find(i);
    int c = it == seen.end() ? 0 : it->second;
    if (c != 1 && faults++ < 10) bad << "seq " << i << " " << c << " times; ";
  }
  if (faults > 10) bad << faults << " faults in all; ";
  if (seen.size() > static_cast<size_t>(n))
    bad << seen.size() - static_cast<size_t>(n) << " never sent; ";
  return bad.str();
}

// The kernel's count of drops on the UDP socket bound to port, from
// /proc/net/udp of this network namespace; -1 when there is none.
long kerneldrops(int port, long* queued = nullptr) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    if (queued != nullptr) *queued = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    std::string field, last;
    while (f >> field) last = field;
    return std::stol(last);
  }
  return -1;
}

class ManagerTest : public e2e::SandboxTest {
 protected:
  // Every message to all.log; no rotation within a test.
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\n"));
  }
  static std::vector<std::string> args() { return e2e::stdargs({"-s", "2000000000"}); }
  e2e::StartOptions managed(int sock, const NotifySink& sink) const {
    e2e::StartOptions o;
    o.passfds = {sock};
    o.env = {sink.env()};
    return o;
  }
};

// The manager keeps the socket across a restart while a sender writes
// without pause: every message is in the log once, the name outlives the
// first daemon, and both runs said they were ready.
TEST_F(ManagerTest, RestartUnderASenderLosesNothing) {
  const std::string sock = path(e2e::kSocketName);
  int fd = bindlocal(sock);
  ASSERT_GE(fd, 0) << strerror(errno);
  NotifySink sink(path("notify.sock"));
  ASSERT_TRUE(sink.ok());

  ASSERT_TRUE(jd.start(args(), managed(fd, sink)));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  ASSERT_TRUE(sink.waitfor(jd.pid(), "READY=1")) << jd.report();
  const pid_t first = jd.pid();
  Sender sender(sock);
  ASSERT_TRUE(e2e::waituntil([&] { return sender.sent() > 2000; })) << jd.report();
  EXPECT_EQ(jd.stop(), 0) << jd.report();
  EXPECT_TRUE(issocket(sock)) << "the name is the manager's";
  const long midway = sender.sent();

  Daemon second(dir(), "second");
  ASSERT_TRUE(second.start(args(), managed(fd, sink)));
  ASSERT_TRUE(second.waitready()) << second.report();
  ASSERT_TRUE(sink.waitfor(second.pid(), "READY=1")) << second.report();
  ASSERT_TRUE(e2e::waituntil([&] { return sender.sent() > midway + 2000; })) << second.report();
  const long sent = sender.stop();
  EXPECT_EQ(sender.error(), 0) << strerror(sender.error());
  const std::string last = "seq " + std::to_string(sent - 1);
  EXPECT_TRUE(e2e::waituntil(
      [&] { return e2e::readfile(path("all.log")).find(last + "\n") != std::string::npos; }));
  EXPECT_EQ(second.stop(), 0) << second.report();
  close(fd);

  EXPECT_EQ(eachonce(texts(path("all.log")), sent), "");
  EXPECT_EQ(sink.from(first), "READY=1 STOPPING=1");
  EXPECT_EQ(sink.from(second.pid()), "READY=1 STOPPING=1");
  EXPECT_EQ(jd.console(), "") << "no report of the passed socket";
}

// Debian's own activator in the manager's place: it binds the name and runs
// the daemon on it.
TEST_F(ManagerTest, RunsUnderSystemdSocketActivate) {
  if (access("/usr/bin/systemd-socket-activate", X_OK) != 0)
    GTEST_SKIP() << "systemd-socket-activate is not installed (Debian package systemd)";
  NotifySink sink(path("notify.sock"));
  ASSERT_TRUE(sink.ok());
  e2e::StartOptions o;
  o.env = {sink.env()};
  o.wrapper = {"systemd-socket-activate",
               "--datagram",
               "-l",
               path(e2e::kSocketName),
               "-E",
               "NOTIFY_SOCKET",
               "-E",
               "JOTTERD_CONSOLE"};
  ASSERT_TRUE(jd.start(args(), o));
  ASSERT_TRUE(e2e::waituntil([&] { return issocket(jd.socketpath()); })) << jd.report();
  ASSERT_TRUE(jd.sendlocal("<13>activated"));  // the activator may wait for a first datagram
  ASSERT_TRUE(jd.waitready()) << jd.report();
  ASSERT_TRUE(sink.waitfor(jd.pid(), "READY=1")) << jd.report();
  EXPECT_TRUE(e2e::waitfiletext(path("all.log"), "activated\n")) << jd.report();
  EXPECT_EQ(jd.stop(), 0) << jd.report();
  EXPECT_TRUE(issocket(jd.socketpath()));
  EXPECT_EQ(sink.from(jd.pid()), "READY=1 STOPPING=1");
}

// The daemon's own socket at a stop: a sender blocked on the full queue
// loses nothing that a send accepted (later sends fail at once), and the
// exit report is still the last entry.
TEST_F(ManagerTest, StopKeepsWhatTheQueueHeld) {
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  Sender sender(jd.socketpath());
  ASSERT_TRUE(e2e::waituntil([&] { return sender.sent() > 2000; })) << jd.report();
  EXPECT_EQ(jd.stop(), 0) << jd.report();
  ASSERT_TRUE(e2e::waituntil([&] { return sender.error() != 0; }))
      << "sends fail once the daemon stopped";
  // EPIPE while the socket is there; ENOENT for a send woken after the
  // name has gone with the daemon.
  EXPECT_TRUE(sender.error() == EPIPE || sender.error() == ENOENT) << strerror(sender.error());
  const long sent = sender.stop();
  const std::vector<std::string> lines = texts(path("all.log"));
  EXPECT_EQ(eachonce(lines, sent), "");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "jotterd: exiting on signal 15");
  EXPECT_FALSE(issocket(jd.socketpath())) << "its own name goes with it";
}

// Floods that never pause, into UDP and into a passed local socket (which
// the stop cannot close to senders), end the daemon within the drain's
// bound of about a second.
TEST_F(ManagerTest, FloodsDoNotHoldTheStop) {
  const std::string sock = path(e2e::kSocketName);
  int fd = bindlocal(sock);
  ASSERT_GE(fd, 0);
  NotifySink sink(path("notify.sock"));
  ASSERT_TRUE(jd.start(args(), managed(fd, sink)));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  auto flood = std::make_unique<UdpFlood>(2);
  Sender local1(sock);
  Sender local2(sock);
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "flood\n")) << jd.report();
  const auto start = Clock::now();
  jd.signal(SIGTERM);
  const int result = jd.waitexit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - start);
  flood.reset();
  local1.stop();
  local2.stop();
  close(fd);
  EXPECT_EQ(result, 0) << jd.report();
  EXPECT_LT(took.count(), 2500) << "the drain is bounded by about a second";
  EXPECT_NE(e2e::readfile(path("all.log")).find("jotterd: exiting on signal 15\n"),
            std::string::npos);
}

// A reload is framed by RELOADING=1 and READY=1 (here on an abstract
// notify socket); without NOTIFY_SOCKET the daemon opens nothing to send on.
TEST_F(ManagerTest, ReloadIsAnnounced) {
  const std::string abstract = "@jotter-notify-" + std::to_string(getpid());
  NotifySink sink(abstract);
  ASSERT_TRUE(sink.ok());
  e2e::StartOptions o;
  o.env = {sink.env()};
  ASSERT_TRUE(jd.start(args(), o));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  ASSERT_TRUE(sink.waitfor(jd.pid(), "READY=1")) << jd.report();
  const int withnotify = jd.fdcount();
  jd.signal(SIGHUP);
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "jotterd: restart\n")) << jd.report();
  EXPECT_TRUE(e2e::waituntil([&] { return sink.from(jd.pid()) == "READY=1 RELOADING=1 READY=1"; }))
      << sink.from(jd.pid());
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(sink.from(jd.pid()), "READY=1 RELOADING=1 READY=1 STOPPING=1");

  const size_t before = sink.count();
  Daemon plain(dir(), "plain");
  ASSERT_TRUE(plain.start(args()));
  ASSERT_TRUE(plain.waitready()) << plain.report();
  // Counted once a message has been through, when the load is over.
  auto settled = [&](const std::string& text) {
    return plain.sendlocal("<13>" + text) && e2e::waitfiletext(path("all.log"), text + "\n");
  };
  ASSERT_TRUE(settled("plain up"));
  EXPECT_EQ(plain.fdcount(), withnotify - 1) << "no descriptor to notify with";
  plain.signal(SIGHUP);
  ASSERT_TRUE(e2e::waituntil([&] {
    const std::string log = e2e::readfile(path("all.log"));
    return log.find("jotterd: restart\n") != log.rfind("jotterd: restart\n");  // the second
  }));
  ASSERT_TRUE(settled("plain reloaded"));
  EXPECT_EQ(plain.fdcount(), withnotify - 1);
  EXPECT_EQ(plain.stop(), 0);
  EXPECT_EQ(sink.count(), before);
}

// Floods the daemon's UDP port on loopback while the daemon is stopped,
// until the kernel has dropped some; the drops the socket counts then.
long overflowudp(Daemon& d, int port) {
  const long before = kerneldrops(port);
  d.signal(SIGSTOP);
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = syslogloopback();
  for (int chunk = 0; chunk < 100 && kerneldrops(port) < before + 1000; chunk++) {
    for (int i = 0; i < 1000; i++)
      sendto(u, "<13>burst", 9, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(u);
  const long dropped = kerneldrops(port);
  d.signal(SIGCONT);
  return dropped;
}

std::string dropreport(long n) {
  return "jotterd: syslog/udp: the receive queue dropped " + std::to_string(n) + " datagrams";
}

// Datagrams that overflow the UDP queue (the daemon stopped while a burst
// comes) are reported at the next tick with the kernel's count, though no
// datagram follows them; a tick with no new drops says nothing.
TEST_F(ManagerTest, UdpDropsAreReportedAtTheTick) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\nsyslog.err\t/CON\n"));
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  const int port = e2e::syslogport();
  ASSERT_EQ(kerneldrops(port), 0);
  jd.signal(SIGALRM);  // a tick with nothing dropped
  ASSERT_TRUE(jd.sendudp("<13>before"));
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "before\n")) << jd.report();

  const long dropped = overflowudp(jd, port);
  ASSERT_GT(dropped, 0) << "the burst overflowed the queue";
  long queued = 1;
  ASSERT_TRUE(e2e::waituntil([&] {
    kerneldrops(port, &queued);
    return queued == 0;
  }));
  EXPECT_EQ(jd.console(), "") << "nothing reported before the tick";
  jd.signal(SIGALRM);
  EXPECT_TRUE(jd.waitconsole(dropreport(dropped) + "\r\n")) << jd.report();
  jd.signal(SIGALRM);  // nothing new: no second report
  ASSERT_TRUE(jd.sendudp("<13>later"));
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "later\n")) << jd.report();
  EXPECT_EQ(jd.stop(), 0);
  size_t reports = 0;
  for (const std::string& t : texts(path("all.log")))
    if (t.find("dropped") != std::string::npos) reports++;
  EXPECT_EQ(reports, 1u) << e2e::readfile(path("all.log"));
}

// A passed UDP socket keeps its drop count across daemons: what was dropped
// before this daemon came is not its to report, and drops that the stop
// meets (no tick after them) are reported before the exit.
TEST_F(ManagerTest, PassedUdpSocketsEarlierDropsAreNotToldAgain) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\nsyslog.err\t/CON\n"));
  const int port = e2e::syslogport();
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any {};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << strerror(errno);
  int small = 1;  // a few datagrams fill it: the earlier run's drops
  setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = syslogloopback();
  for (int i = 0; i < 200; i++)
    sendto(udp, "<13>earlier", 11, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const long earlier = kerneldrops(port);
  ASSERT_GT(earlier, 0);

  e2e::StartOptions o;
  o.passfds = {udp};
  ASSERT_TRUE(jd.start(args(), o));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "earlier\n")) << jd.report();
  jd.signal(SIGALRM);
  ASSERT_TRUE(jd.sendudp("<13>after the tick"));
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "after the tick\n")) << jd.report();
  EXPECT_EQ(jd.console(), "") << "no drops of this run yet";

  const long dropped = overflowudp(jd, port) - earlier;
  ASSERT_GT(dropped, 0) << "the burst overflowed the queue";
  EXPECT_EQ(jd.stop(), 0) << jd.report();
  const std::vector<std::string> lines = texts(path("all.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], dropreport(dropped)) << e2e::readfile(path("all.log"));
  EXPECT_EQ(lines.back(), "jotterd: exiting on signal 15");
  close(udp);
}

// With -l a passed UDP socket takes nothing in either: what it held before
// the start is discarded, what comes later the kernel drops, and those
// drops are no overflow of the queue to report.
TEST_F(ManagerTest, DropOptionOnAPassedUdpSocket) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\nsyslog.err\t/CON\n"));
  const sockaddr_in at = syslogloopback();
  const auto* to = reinterpret_cast<const sockaddr*>(&at);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(udp, to, sizeof at), 0) << strerror(errno);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(sendto(tx, "<13>held before", 15, 0, to, sizeof at), 15);
  e2e::StartOptions o;
  o.passfds = {udp};
  ASSERT_TRUE(jd.start(e2e::stdargs({"-l", "-s", "2000000000"}), o));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  close(udp);
  for (int i = 0; i < 100; i++) sendto(tx, "<13>sent later", 14, 0, to, sizeof at);
  close(tx);
  jd.signal(SIGALRM);  // a tick, where drops of the queue would be told
  ASSERT_TRUE(jd.sendlocal("<13>local"));
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "local\n")) << jd.report();
  EXPECT_EQ(jd.stop(), 0) << jd.report();
  const std::string log = e2e::readfile(path("all.log"));
  EXPECT_EQ(log.find("held before"), std::string::npos) << log;
  EXPECT_EQ(log.find("sent later"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  EXPECT_EQ(jd.console().find("dropped"), std::string::npos) << jd.console();
}

// Under a service manager whose journal is standard error (JOURNAL_STREAM
// names it), what reaches the console goes there too, as lines of level
// err; reports that the configuration sends elsewhere do not.
TEST_F(ManagerTest, ConsoleReportsAlsoInTheJournal) {
  const std::string missing = path("no/such/dir/x.log");
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\n*.*\t" + missing + "\n"));
  // The stream is the daemon's stderr file, made here so that its inode is
  // known before the start (the start truncates it in place).
  const std::string stream = path("jotterd.stderr");
  ASSERT_TRUE(writefile("jotterd.stderr", ""));
  struct stat st {};
  ASSERT_EQ(stat(stream.c_str(), &st), 0);
  e2e::StartOptions o;
  o.env = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
  ASSERT_TRUE(jd.start(args(), o));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  const std::string report = "jotterd: " + missing + ": No such file or directory";
  EXPECT_TRUE(jd.waitconsole(report + "\r\n")) << jd.report();
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "jotterd: restart\n")) << jd.report();
  EXPECT_EQ(jd.stop(), 0) << jd.report();
  ASSERT_TRUE(e2e::waitfiletext(path("all.log"), "jotterd: exiting on signal 15\n"));
  EXPECT_EQ(jd.stderrtext(), "<3>" + report + "\n") << "the exit report went to the file alone";
  auto entries = e2e::ttyentries(jd.console());
  ASSERT_TRUE(entries.has_value()) << jd.console();
  ASSERT_EQ(entries->size(), 1u) << jd.console();
  EXPECT_EQ((*entries)[0].text, report) << "the console as without a journal";
}

// Passed descriptors that are no datagram socket of the local or IPv4
// family, or a second one of a family, are closed and reported once each;
// the usable one is served.
TEST_F(ManagerTest, PassedDescriptorsOfOtherKindsAreClosed) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\n*.err\t/CON\n"));
  int local = bindlocal(path(e2e::kSocketName));
  int stream = bindlocal(path("stream.sock"), SOCK_STREAM);
  int second = bindlocal(path("second.sock"));
  int six = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int pipefds[2];
  ASSERT_EQ(pipe2(pipefds, O_CLOEXEC), 0);
  ASSERT_TRUE(local >= 0 && stream >= 0 && second >= 0 && six >= 0);
  NotifySink sink(path("notify.sock"));
  e2e::StartOptions o = managed(local, sink);
  o.passfds = {local, stream, six, pipefds[0], second};  // descriptors 3 to 7
  ASSERT_TRUE(jd.start(args(), o));
  ASSERT_TRUE(sink.waitfor(jd.pid(), "READY=1")) << jd.report();
  for (const char* report :
       {"jotterd: cannot use passed descriptor 4: Protocol wrong type for socket\r\n",
        "jotterd: cannot use passed descriptor 5: Address family not supported by protocol\r\n",
        "jotterd: cannot use passed descriptor 6: Socket operation on non-socket\r\n",
        "jotterd: cannot use passed descriptor 7: Address already in use\r\n"}) {
    EXPECT_TRUE(jd.waitconsole(report)) << jd.report();
  }
  // None of the refused ones is open in the daemon any more (their numbers
  // may be in use again, for other things).
  auto what = [](const std::string& link) {
    char buf[256];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::set<std::string> refused;
  for (int fd : {stream, six, pipefds[0], second})
    refused.insert(what("/proc/self/fd/" + std::to_string(fd)));
  const std::string fds = "/proc/" + std::to_string(jd.pid()) + "/fd/";
  for (int fd = 0; fd < 64; fd++) {
    EXPECT_EQ(refused.count(what(fds + std::to_string(fd))), 0u) << "descriptor " << fd;
  }
  ASSERT_TRUE(jd.sendlocal("<13>served"));
  EXPECT_TRUE(e2e::waitfiletext(path("all.log"), "served\n")) << jd.report();
  EXPECT_EQ(jd.stop(), 0);
  for (int fd : {local, stream, second, six, pipefds[0], pipefds[1]}) close(fd);
}

// A LISTEN_FDS that counts descriptors that were not passed: those are
// said, and none of the daemon's own is taken for one of them, so it
// serves, reloads and stops as usual. (Its signal descriptor, made in their
// range, was once closed as a passed one; with no socket passed the local
// socket it made next took that number and was closed in turn: the wait
// failed for ever at full speed, deaf to SIGTERM.)
TEST_F(ManagerTest, CountBeyondThePassedOnesClosesNothingOfTheDaemons) {
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path("all.log") + "\n*.err\t/CON\n"));
  struct Row {
    const char* what;
    bool pass;  // the local socket is passed as descriptor 3
    int count;  // LISTEN_FDS
  };
  const Row rows[] = {
      {"one passed, three counted", true, 3},
      {"none passed, one counted", false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string tag = r.pass ? "one" : "none";
    unlink(path(e2e::kSocketName).c_str());
    int local = r.pass ? bindlocal(path(e2e::kSocketName)) : -1;
    NotifySink sink(path(tag + ".notify"));
    e2e::StartOptions o;
    if (r.pass) o.passfds = {local};
    o.listenfds = r.count;
    o.env = {sink.env()};
    Daemon d(dir(), tag);
    ASSERT_TRUE(d.start(args(), o));
    ASSERT_TRUE(sink.waitfor(d.pid(), "READY=1")) << d.report();
    for (int fd = r.pass ? 4 : 3; fd < 3 + r.count; fd++) {
      EXPECT_TRUE(d.waitconsole("jotterd: cannot use passed descriptor " + std::to_string(fd) +
                                ": Bad file descriptor\r\n"))
          << d.report();
    }
    ASSERT_TRUE(d.sendlocal("<13>served " + tag));
    EXPECT_TRUE(e2e::waitfiletext(path("all.log"), "served " + tag + "\n")) << d.report();
    d.signal(SIGHUP);
    ASSERT_TRUE(d.sendlocal("<13>reloaded " + tag));
    EXPECT_TRUE(e2e::waitfiletext(path("all.log"), "reloaded " + tag + "\n")) << d.report();
    EXPECT_EQ(d.stop(), 0) << "SIGTERM still ends it\n" << d.report();
    EXPECT_EQ(d.console().find("select"), std::string::npos) << d.report();
    if (local >= 0) close(local);
  }
}

// A -p name that is a file, a directory or a symbolic link is somebody's
// data: left as it is, with the report on the console and the end that a
// socket which cannot be created brings.
TEST_F(ManagerTest, NameThatIsNoSocketIsLeftAlone) {
  struct Row {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Row rows[] = {
      {"a regular file", [](const std::string& p) { e2e::writefile(p, "notes\n"); }},
      {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }},
      {"a symbolic link",
       [](const std::string& p) {
         e2e::writefile(p + ".target", "kept\n");
         symlink((p + ".target").c_str(), p.c_str());
       }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "taken" + std::to_string(n++);
    const std::string p = path(name);
    r.make(p);
    struct stat before {};
    ASSERT_EQ(lstat(p.c_str(), &before), 0);
    Daemon d(dir(), name);
    ASSERT_TRUE(d.start(e2e::stdargs({"-p", name})));
    EXPECT_EQ(d.waitexit(), 0) << d.report();
    EXPECT_TRUE(d.waitconsole("jotterd: cannot create " + name + ": File exists\r\n"))
        << d.report();
    struct stat after {};
    ASSERT_EQ(lstat(p.c_str(), &after), 0) << "still there";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  EXPECT_EQ(e2e::readfile(path("taken0")), "notes\n");
  EXPECT_EQ(e2e::readfile(path("taken2")), "kept\n");
}

// A socket that took the name over while the daemon ran is not removed at
// the stop; the daemon's own would have been.
TEST_F(ManagerTest, NameTakenOverBeforeTheStopStays) {
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  const std::string sock = jd.socketpath();
  ASSERT_EQ(unlink(sock.c_str()), 0);
  int other = bindlocal(sock);
  ASSERT_GE(other, 0);
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_TRUE(issocket(sock));
  close(other);
}

}  // namespace
