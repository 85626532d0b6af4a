// loop_test.cpp -- jotterd end to end: the receive loop under load. While
// one socket floods, a datagram on the other socket and a hang-up are each
// taken within 64 datagrams of their arrival; a daemon left idle, after a
// flood too, blocks and makes no system call.
#include <netinet/in.h>
#include <sys/socket.h>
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

constexpr int kBound = 64;     // datagrams that may go before the other socket or a signal
constexpr int kFlood = 300;    // datagrams queued on the busy socket (UDP's buffer holds them)
constexpr size_t kLen = 200;   // bytes of each, "<13>flood NNNN xxx..."
constexpr int kReadFirst = 8;  // flood entries written before the event
constexpr int kTries = 50;     // stops that may come too late before a case gives up
constexpr int kLines = 64;     // destinations of each entry: a flood takes the daemon a while

// No destination makes the daemon wait for it, so the test holds it still
// instead: the daemon is stopped (SIGSTOP) in the middle of a long queue,
// and what its log file holds then is all it has taken of the queue, but
// for the one datagram it may be routing. The event comes while it stands
// still; once it runs on, the event must be taken within 64 more datagrams.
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

  // The daemon started on "*.*\t<log>" and more lines like it, its first
  // load's entry written.
  void startonlog() {
    log_ = path("out.log");
    std::string config = "*.*\t" + log_ + "\n";
    for (int i = 1; i < kLines; i++) config += "*.*\t" + path("more.log") + "\n";
    unlink(log_.c_str());
    ASSERT_TRUE(writefile(e2e::kConfigName, config));
    ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "2000000000"})));
    ASSERT_TRUE(jd.waitready()) << jd.report();
    ASSERT_TRUE(e2e::waitfiletext(log_, "jotterd: restart\n")) << jd.report();
    // The UDP sender's name is learned first: a datagram from a sender not
    // yet named waits aside for its name, which is no matter of the loop.
    ASSERT_TRUE(jd.sendudp("<13>named once"));
    ASSERT_TRUE(e2e::waitfiletext(log_, " named once\n")) << jd.report();
  }

  // The daemon's state letter from /proc ('T' once stopped), or 0.
  char state() const {
    const std::string stat = ::readfile("/proc/" + std::to_string(jd.pid()) + "/stat");
    size_t at = stat.rfind(") ");
    return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
  }
  bool halt() {
    jd.signal(SIGSTOP);
    return e2e::waituntil([&] { return state() == 'T'; });
  }
  // The daemon runs for a moment and is stopped again.
  bool nudge() {
    jd.signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return halt();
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

  // Flood entries in the log before the first entry after the flood's
  // first that holds marker, or -1; all of them with no marker.
  int floodbefore(const std::string& marker = "") const {
    const std::string text = ::readfile(log_);
    size_t first = text.find(" flood ");
    size_t at =
        marker.empty() || first == std::string::npos ? std::string::npos : text.find(marker, first);
    if (!marker.empty() && at == std::string::npos) return -1;
    int n = 0;
    for (size_t p = text.find(" flood "); p < at; p = text.find(" flood ", p + 1)) n++;
    return n;
  }

  std::string log_;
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
    // The daemon stops where a flood is under way, with more than the bound
    // still queued; a stop that comes too late is tried again.
    int taken = -1;
    for (int attempt = 0; attempt < kTries; attempt++) {
      if (jd.running()) {
        jd.signal(SIGCONT);
        ASSERT_EQ(jd.stop(), 0);
      }
      ASSERT_NO_FATAL_FAILURE(startonlog());
      ASSERT_TRUE(halt()) << jd.report();
      ASSERT_TRUE(flood(c.udpflood)) << "the flood did not fit the socket's queue";
      ASSERT_TRUE(e2e::waituntil([&] { return nudge() && (taken = floodbefore()) >= kReadFirst; }))
          << jd.report();
      if (taken + 1 + kBound < kFlood) break;
      taken = -1;
    }
    ASSERT_GE(taken, 0) << "the daemon never stopped in the middle of a flood";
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
    jd.signal(SIGCONT);
    ASSERT_TRUE(e2e::waituntil([&] { return floodbefore() == kFlood && floodbefore(marker) >= 0; }))
        << "flood entries: " << floodbefore() << "\n"
        << jd.report();

    // When the event came, the daemon had taken what the log held and was
    // routing one more at the most.
    const int before = floodbefore(marker);
    EXPECT_GE(before, taken);
    EXPECT_LE(before, taken + 1 + kBound) << "it came in after " << taken << " entries";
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
