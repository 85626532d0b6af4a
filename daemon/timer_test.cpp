// timer_test.cpp -- the tick (mark cadence, flushing due repeats with its
// back-off), the forms of the daemon's error reports, and shutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "manager.h"
#include "platform.h"
#include "testutil.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string sockpath = dir.file("sock");  // log_socket of the shutdown tests
  void SetUp() override { resetdaemon(); }
  void TearDown() override {
    alarm(0);  // every tick arms the alarm again
    resetdaemon();
  }
  static void at(long t) { setclock(kT0 + t); }
  static void send(const std::string& text) { logmsg(13, text.c_str(), localhost, 0); }
  static void tick(long t) {
    at(t);
    ontick(SIGALRM);
  }
  logdest* file(const std::string& name, const uint8_t* masks = nullptr) {
    return addfile(dir.file(name), masks);
  }
  std::string read(const std::string& name) const { return readfile(dir.file(name)); }
  // log_socket on a socket of this daemon's own.
  void ownsocket() {
    log_socket = sockpath.c_str();
    boundlocal(sockpath);
    ownsockname(log_socket);
  }
};

// markseq counts 30 seconds a tick and the mark is routed once it reaches
// mark_interval; a destination still skips a mark that comes too soon after
// its last output (all of them, when the interval is negative).
TEST_F(TimerTest, MarkCadence) {
  struct Row {
    int32_t interval;
    int ticks;
    std::vector<int> marked;  // ticks whose mark the destination receives
  };
  const Row rows[] = {
      {1200, 81, {40, 80}}, {90, 7, {3, 6}},   {60, 5, {2, 4}},
      {30, 3, {1, 2, 3}},   {0, 3, {1, 2, 3}}, {-60, 3, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "mark_interval " << r.interval);
    resetdaemon();
    mark_interval = r.interval;
    std::array<uint8_t, kNumMasks> m {};
    m[kMarkSlot] = 0x02;  // marks only
    logdest* d = file("m" + std::to_string(r.interval), m.data());
    std::string want;
    int32_t seq = 0;
    for (int k = 1; k <= r.ticks; k++) {
      tick(30L * k);
      seq += 30;
      if (seq >= r.interval) seq = 0;
      EXPECT_EQ(markseq, seq) << "tick " << k;
    }
    for (int k : r.marked) want += entry(30L * k, "-- MARK --");
    EXPECT_EQ(readfile(d->path), want);
  }
  EXPECT_GT(alarm(0), 0u) << "the tick arms the next one";
}

// A tick flushes pending repeats once the interval of the back-off has run
// out exactly (routing waits until it has been passed); one pending repeat
// is the saved message again, more are the notice, stamped with the last
// repeat's time.
TEST_F(TimerTest, FlushOfDueRepeats) {
  struct Row {
    int32_t backoff, repeats;
    long elapsed;         // since the last output
    const char* flushed;  // nullptr: nothing
  };
  const Row rows[] = {
      {0, 2, 29, nullptr},
      {0, 2, 30, "last message repeated 2 times"},
      {0, 1, 30, "x"},
      {1, 2, 119, nullptr},
      {1, 2, 120, "last message repeated 2 times"},
      {2, 5, 599, nullptr},
      {2, 5, 600, "last message repeated 5 times"},
      {0, 0, 100000, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "backoff " << r.backoff << ", repeats " << r.repeats
                                      << ", " << r.elapsed << " s");
    resetdaemon();
    unlink(dir.file("a").c_str());
    logdest* d = file("a");
    snprintf(d->lasttext, sizeof d->lasttext, "x");
    d->lastlen = 1;
    snprintf(d->lasthost, sizeof d->lasthost, "%s", localhost);
    snprintf(d->laststamp, sizeof d->laststamp, "%s", stampat(7).c_str());  // the last repeat
    d->lastwrite = kT0;
    d->repeats = r.repeats;
    d->backoff = r.backoff;
    tick(r.elapsed);
    if (r.flushed != nullptr) {
      EXPECT_EQ(read("a"), entry(7, r.flushed));
      EXPECT_EQ(d->repeats, 0);
      EXPECT_EQ(d->backoff, r.backoff < 2 ? r.backoff + 1 : 2);
      EXPECT_EQ(d->lastwrite, kT0 + r.elapsed);
    } else {
      EXPECT_EQ(read("a"), "");
      EXPECT_EQ(d->repeats, r.repeats);
      EXPECT_EQ(d->backoff, r.backoff);
    }
  }
}

// A message every 10 s and a tick every 30 s: the ticks flush the run at 30,
// 120, 600 and again 600 s after the previous output; a fresh message sets
// the spacing back to 30 s.
TEST_F(TimerTest, TicksBackOffWhileARunLasts) {
  logdest* d = file("a");
  for (long t = 0; t <= 1410; t += 10) {
    at(t);
    send(t < 1380 ? "x" : "y");
    if (t > 0 && t % 30 == 0) tick(t);
  }
  EXPECT_EQ(read("a"), entry(0, "x") + entry(30, "last message repeated 3 times") +
                           entry(150, "last message repeated 12 times") +
                           entry(750, "last message repeated 60 times") +
                           entry(1350, "last message repeated 60 times") +
                           entry(1370, "last message repeated 2 times") + entry(1380, "y") +
                           entry(1410, "last message repeated 3 times"));
  EXPECT_EQ(d->backoff, 1);
}

// The report is "jotterd: TEXT: ERROR" or, with errno 0, "jotterd: TEXT",
// routed as syslog.err from the local host; errno is 0 afterwards. The text
// is data, and a long one is cut to the report buffer.
TEST_F(TimerTest, ReportForms) {
  const std::string path659 = "/" + std::string(658, 'p');
  const std::string long1100(1100, 'q');
  struct Row {
    int err;
    std::string text, report;
  };
  const Row rows[] = {
      {EBADF, "sendto", "jotterd: sendto: Bad file descriptor"},
      {0, "sendto", "jotterd: sendto"},
      {0, "%n%s%x%d", "jotterd: %n%s%x%d"},
      {ENOSPC, "%s%n", "jotterd: %s%n: No space left on device"},
      {ENOSPC, path659, "jotterd: " + path659 + ": No space left on device"},
      {0, long1100, "jotterd: " + long1100.substr(0, kReportMax - 1 - 9)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.text.substr(0, 20) << ", errno " << r.err);
    resetdaemon();
    for (const char* f : {"err", "other", "user"}) unlink(dir.file(f).c_str());
    std::array<uint8_t, kNumMasks> err {}, other {}, user {};
    err[5] = 0x10;    // syslog.err
    other[5] = 0xef;  // every other level of syslog
    user[1] = 0xff;
    logdest* d = file("err", err.data());
    file("other", other.data());
    file("user", user.data());
    errno = r.err;
    reporterr(r.text.c_str());
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(read("err"), entry(0, r.report));
    EXPECT_EQ(read("other"), "");
    EXPECT_EQ(read("user"), "");
    EXPECT_EQ(d->lastpri, 43);
    EXPECT_EQ(d->lasthost, std::string(localhost));
  }
}

// A report that reaches the console goes to the journal's stream too, and
// no other; the console's own entry stays as it is.
TEST_F(TimerTest, ReportsOnTheConsoleGoToTheJournalToo) {
  const std::string console = dir.file("console");
  setenv("JOTTERD_CONSOLE", console.c_str(), 1);
  Pty pty;
  const std::string file = dir.file("file");
  struct Row {
    const char* what;
    Kind kind;           // the one destination when configured (UNUSED: no configuration)
    std::string path;    // its name: a TTY record is on the pty, a FILE one on a file
    uint8_t syslogmask;  // its levels of facility syslog
    bool named;          // JOURNAL_STREAM names standard error
    bool journal;
  };
  const Row rows[] = {
      {"no configuration: the console", Kind::UNUSED, "", 0, true, true},
      {"... but the variable names another stream", Kind::UNUSED, "", 0, false, false},
      {"a line on /CON that takes syslog.err", Kind::TTY, "/CON", 0x10, true, true},
      {"a line on CON that takes every level", Kind::TTY, "CON", 0xff, true, true},
      {"a line on /CON that takes emerg alone", Kind::TTY, "/CON", 0x80, true, false},
      {"another terminal that takes syslog.err", Kind::TTY, pty.name, 0x10, true, false},
      {"a file that takes syslog.err", Kind::FILE, file, 0x10, true, false},
      {"/CON where the console is a plain file", Kind::FILE, "/CON", 0x10, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    resetdaemon();
    ASSERT_TRUE(writefile(console, ""));
    JournalStream journal;
    journal.named(r.named);
    configured = r.kind == Kind::UNUSED ? 0 : 1;
    if (configured) {
      std::array<uint8_t, kNumMasks> masks {};
      masks[5] = r.syslogmask;
      logdest* d = addfile(dir.file("dest"), masks.data());
      snprintf(d->path, sizeof d->path, "%s", r.path.c_str());
      if (r.kind == Kind::TTY) {
        d->kind = Kind::TTY;
        close(d->fd);
        d->fd = static_cast<int16_t>(dup(pty.slave));
      }
    }
    reporterr("probe");
    EXPECT_EQ(journal.text(), r.journal ? "<3>jotterd: probe\n" : "");
    if (!configured) {
      EXPECT_EQ(readfile(console), stampat(0) + " jotterd: probe\r\n");
    }
  }
  pty.drain(0);
  unsetenv("JOTTERD_CONSOLE");
}

// Shutdown writes every pending repeat whatever its interval, then routes
// the exit report, removes the socket's name and exits with 0.
TEST_F(TimerTest, StopOnSignal) {
  ownsocket();
  file("one");
  logdest* three = file("three");
  std::array<uint8_t, kNumMasks> user {};
  user[1] = 0xff;
  file("user", user.data());  // does not take the exit report
  send("x");
  three->repeats = 2;  // as if two repeats had come
  at(5);
  send("x");  // one pending repeat at "one" and "user", three at "three"
  file("none");
  at(6);
  EXPECT_EXIT(stopdaemon(SIGTERM), ::testing::ExitedWithCode(0), "");
  const std::string bye = entry(6, "jotterd: exiting on signal 15");
  EXPECT_EQ(read("one"), entry(0, "x") + entry(5, "x") + bye);
  EXPECT_EQ(read("three"), entry(0, "x") + entry(5, "last message repeated 3 times") + bye);
  EXPECT_EQ(read("none"), bye);
  EXPECT_EQ(read("user"), entry(0, "x") + entry(5, "x"));
  EXPECT_EQ(access(log_socket, F_OK), -1) << "socket name removed";
}

// Called by start-up with 0: pending repeats are written, no exit report.
TEST_F(TimerTest, StopWithoutSignal) {
  ownsocket();
  file("a");
  send("x");
  at(1);
  send("x");
  EXPECT_EXIT(stopdaemon(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read("a"), entry(0, "x") + entry(1, "x"));
  EXPECT_EQ(access(log_socket, F_OK), -1);
}

// Shutdown removes the name only while it is the socket that this daemon
// bound: one that another socket or a file took over stays, and so does
// a name that this daemon never bound.
TEST_F(TimerTest, StopLeavesANameThatIsNoLongerOurs) {
  struct Row {
    const char* what;
    bool bound;  // this daemon bound the name before it was taken over
    void (*takeover)(const std::string& path);
  };
  const Row rows[] = {
      // the unbound row first: the others leave an identity behind
      {"never bound here", false, [](const std::string& p) { boundlocal(p); }},
      {"another socket", true,
       [](const std::string& p) {
         unlink(p.c_str());
         boundlocal(p);
       }},
      {"a regular file", true,
       [](const std::string& p) {
         unlink(p.c_str());
         writefile(p, "notes");
       }},
  };
  log_socket = sockpath.c_str();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(sockpath.c_str());
    if (r.bound) ownsocket();
    r.takeover(sockpath);
    struct stat before {};
    ASSERT_EQ(lstat(sockpath.c_str(), &before), 0);
    EXPECT_EXIT(stopdaemon(0), ::testing::ExitedWithCode(0), "");
    struct stat after {};
    ASSERT_EQ(lstat(sockpath.c_str(), &after), 0) << "the name stays";
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

}  // namespace
