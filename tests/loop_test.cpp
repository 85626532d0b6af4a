// loop_test.cpp -- jotterd end to end: the receive loop under load. While
// one socket floods, a datagram on the other socket and a hang-up are each
// taken within 64 datagrams of their arrival; a daemon left idle, after a
// flood too, blocks and makes no system call.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBound = 64;    // datagrams that may go before the other socket or a signal
constexpr int kFlood = 300;   // datagrams queued on the busy socket (UDP's buffer holds them)
constexpr size_t kLen = 200;  // bytes of each, "<13>flood NNNN xxx..."
constexpr size_t kEntry = 19 + 1 + (kLen - 4) + 1;  // its entry: stamp, blank, text, line end
constexpr int kReadFirst = 8;                       // entries read before the event

// The daemon's output goes to a FIFO that holds one page, so that it can
// be no more than a few entries ahead of what the test has read: when the
// test has read B bytes, the daemon has written at most B + the FIFO's size.
class LoopTest : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A local socket takes 10 queued datagrams by default; in this test's
    // own network namespace it may take the whole flood.
    const char* qlen = "/proc/sys/net/unix/max_dgram_qlen";
    if (!::writefile(qlen, "1024\n") || ::readfile(qlen) != "1024\n")
      GTEST_SKIP() << "e2e: cannot raise net.unix.max_dgram_qlen in the test's namespace";
  }
  void TearDown() override {
    if (fifo_ >= 0) close(fifo_);
    e2e::SandboxTest::TearDown();
  }

  // The daemon started on "*.*\t<FIFO>", its first load's entry read.
  void startonfifo() {
    const std::string name = path("out.fifo");
    ASSERT_EQ(mkfifo(name.c_str(), 0644), 0) << strerror(errno);
    fifo_ = open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_, 0) << strerror(errno);
    ASSERT_GE(fcntl(fifo_, F_SETPIPE_SZ, 4096), 0) << strerror(errno);
    fifosize_ = static_cast<size_t>(fcntl(fifo_, F_GETPIPE_SZ));
    ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + name + "\n"));
    ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "2000000000"})));
    ASSERT_TRUE(jd.waitready()) << jd.report();
    text_.clear();
    ASSERT_TRUE(readuntil([&] { return text_.find("jotterd: restart\n") != std::string::npos; }))
        << text_;
    // The UDP sender's name is learned first: a datagram from a sender not
    // yet named waits aside for its name, which is no matter of the loop.
    ASSERT_TRUE(jd.sendudp("<13>named once"));
    ASSERT_TRUE(readuntil([&] { return text_.find(" named once\n") != std::string::npos; }))
        << text_;
    text_.clear();
  }

  // Reads the FIFO until done() holds; false at the deadline.
  template <typename F>
  bool readuntil(F done, e2e::Millis timeout = e2e::kWait) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > end) return false;
      pollfd p {fifo_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fifo_, buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // kFlood datagrams of kLen bytes, queued at once; false when one was refused.
  bool flood(bool udp) {
    int s = socket(udp ? AF_INET : AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = s >= 0;
    int size = 4 << 20;  // a local datagram stays charged to its sender until it is read
    if (ok && setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (udp) {
      sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(e2e::syslogport()));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ok && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    } else {
      socklen_t len = 0;
      const sockaddr_un sun = localaddr(jd.socketpath(), &len);
      ok = ok && connect(s, reinterpret_cast<const sockaddr*>(&sun), len) == 0;
    }
    for (int i = 0; ok && i < kFlood; i++) {
      char dgram[kLen + 1];
      snprintf(dgram, sizeof dgram, "<13>flood %04d ", i);
      memset(dgram + strlen(dgram), 'x', kLen - strlen(dgram));
      ok = send(s, dgram, kLen, MSG_DONTWAIT) == static_cast<ssize_t>(kLen);
    }
    if (s >= 0) close(s);
    return ok;
  }

  // Flood entries before the first entry that holds marker, or -1; all of
  // them with no marker.
  int floodbefore(const std::string& marker = "") const {
    size_t at = marker.empty() ? std::string::npos : text_.find(marker);
    if (!marker.empty() && at == std::string::npos) return -1;
    int n = 0;
    for (size_t p = text_.find(" flood "); p < at; p = text_.find(" flood ", p + 1)) n++;
    return n;
  }

  std::string text_;  // what the FIFO gave since the first load
  int fifo_ = -1;
  size_t fifosize_ = 0;
};

struct Busy {
  const char* what;
  bool udpflood;  // the busy socket is UDP, else the local one
  bool hangup;    // the event is SIGHUP, else a datagram on the other socket
};

TEST_F(LoopTest, BusySocketYieldsToTheOtherAndToSignalsWithin64) {
  const Busy cases[] = {
      {"UDP datagram during a local flood", false, false},
      {"local datagram during a UDP flood", true, false},
      {"SIGHUP during a local flood", false, true},
      {"SIGHUP during a UDP flood", true, true},
  };
  for (const Busy& c : cases) {
    SCOPED_TRACE(c.what);
    if (jd.running()) {
      ASSERT_EQ(jd.stop(), 0);
    }
    if (fifo_ >= 0) close(fifo_);
    fifo_ = -1;
    unlink(path("out.fifo").c_str());
    ASSERT_NO_FATAL_FAILURE(startonfifo());

    // The daemon soon blocks on the full FIFO, and the rest stays queued.
    ASSERT_TRUE(flood(c.udpflood)) << "the flood did not fit the socket's queue";
    ASSERT_TRUE(readuntil([&] { return text_.size() >= kReadFirst * kEntry; }));
    const size_t read = text_.size();
    std::string marker;
    if (c.hangup) {
      jd.signal(SIGHUP);
      marker = "jotterd: restart\n";
    } else if (c.udpflood) {
      ASSERT_TRUE(jd.sendlocal("<13>loop marker"));
      marker = " loop marker\n";
    } else {
      ASSERT_TRUE(jd.sendudp("<13>loop marker"));
      marker = " loop marker\n";
    }
    ASSERT_TRUE(readuntil([&] { return floodbefore() == kFlood && floodbefore(marker) >= 0; }))
        << "flood entries: " << floodbefore() << "\n"
        << jd.report();

    // When the event came, the daemon had written at most what was read and
    // what the FIFO holds, and was routing one more.
    const int written = static_cast<int>((read + fifosize_) / kEntry) + 1;
    const int before = floodbefore(marker);
    EXPECT_GE(before, static_cast<int>(read / kEntry)) << text_.substr(0, 4 * kEntry);
    EXPECT_LE(before, written + kBound) << "it came in after " << written << " entries";
  }
  EXPECT_EQ(jd.stop(), 0);
}

// ==== Idle ==================================================================

// Voluntary context switches and time on the CPU of a process.
struct Usage {
  long switches = -1;
  long long cpuns = -1;
};

Usage usageof(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = ::readfile(proc + "/status");
  size_t at = status.find("voluntary_ctxt_switches:");
  if (at != std::string::npos && (at == 0 || status[at - 1] == '\n'))
    u.switches = strtol(status.c_str() + at + 24, nullptr, 10);
  const std::string sched = ::readfile(proc + "/schedstat");
  if (!sched.empty()) u.cpuns = strtoll(sched.c_str(), nullptr, 10);
  return u;
}

// A daemon that polled would wake (a wait with a time-out switches out and
// back each time) or spin (time on the CPU). After a flood and a quiet
// moment, an idle second shows neither.
TEST_F(LoopTest, IdleDaemonMakesNoSystemCall) {
  const auto started = Clock::now();
  const std::string log = path("all.log");
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + log + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  for (int i = 0; i < 500; i++) ASSERT_TRUE(jd.sendlocal("<13>busy " + std::to_string(i)));
  ASSERT_TRUE(jd.sendudp("<13>last of the flood"));
  ASSERT_TRUE(e2e::waitfiletext(log, " last of the flood\n")) << jd.report();
  ASSERT_TRUE(e2e::waitfiletext(log, " busy 499\n")) << jd.report();
  std::this_thread::sleep_for(e2e::Millis(100));

  // The alarm's tick, 30 seconds after the start, must not fall inside.
  if (Clock::now() - started > std::chrono::seconds(27))
    std::this_thread::sleep_until(started + std::chrono::seconds(32));
  const Usage before = usageof(jd.pid());
  ASSERT_GE(before.switches, 0) << "no voluntary_ctxt_switches in /proc";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Usage after = usageof(jd.pid());
  EXPECT_EQ(after.switches, before.switches) << "the idle daemon woke";
  if (before.cpuns >= 0) {
    EXPECT_LT(after.cpuns - before.cpuns, 20'000'000) << "the idle daemon ran (ns on the CPU)";
  }
  ASSERT_TRUE(jd.sendlocal("<13>still served"));
  EXPECT_TRUE(e2e::waitfiletext(log, " still served\n")) << jd.report();
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
