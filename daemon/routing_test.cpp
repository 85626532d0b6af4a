// routing_test.cpp -- logmsg: which destinations take a message, repeat
// suppression and its back-off, mark spacing, the console path while no
// configuration is loaded, and the order of nested failure reports.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"

namespace {

std::array<uint8_t, kNumMasks> allmasks(uint8_t fill = 0xff) {
  std::array<uint8_t, kNumMasks> m {};
  m.fill(fill);
  return m;
}

class RoutingTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { resetdaemon(); }
  void TearDown() override {
    unsetenv(kConsoleEnv);
    resetdaemon();
  }

  static void at(long t) { setclock(kT0 + t); }
  static void send(const std::string& text, int pri = 13, const char* host = "testhost") {
    logmsg(pri, text.c_str(), host, 0);
  }
  static void mark() { logmsg(kPriMark, "-- MARK --", localhost, kMarkFlag); }
  // A FILE destination named name; every level of facilities 0..23, or masks.
  logdest* file(const std::string& name, const std::array<uint8_t, kNumMasks>* masks = nullptr) {
    return addfile(dir.file(name), masks == nullptr ? nullptr : masks->data());
  }
  std::string read(const std::string& name) const { return readfile(dir.file(name)); }
};

// The worked example: one destination, the message x again and again, no
// tick in between, then y.
TEST_F(RoutingTest, RepeatSuppressionAndBackOff) {
  struct Step {
    long t;
    const char* text;
    std::vector<std::pair<long, const char*>> written;  // (stamp time, text)
    int repeats, backoff;
  };
  const Step steps[] = {
      {0, "x", {{0, "x"}}, 0, 0},
      {10, "x", {}, 1, 0},
      {20, "x", {}, 2, 0},
      {31, "x", {{31, "last message repeated 3 times"}}, 0, 1},
      {160, "x", {{160, "x"}}, 0, 2},
      {170, "x", {}, 1, 2},
      {180, "y", {{170, "x"}, {180, "y"}}, 0, 0},
  };
  logdest* d = file("a");
  std::string want;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "t = " << s.t << ", " << s.text);
    at(s.t);
    send(s.text);
    for (const auto& [t, text] : s.written) want += entry(t, text);
    EXPECT_EQ(read("a"), want);
    EXPECT_EQ(d->repeats, s.repeats);
    EXPECT_EQ(d->backoff, s.backoff);
    EXPECT_EQ(d->laststamp, stampat(s.t));
  }
}

// A repeat exactly at lastwrite + interval is counted; one second later it
// is written. The wait grows 30, 120, 600 and stays at 600; a fresh message
// sets it back to 30.
TEST_F(RoutingTest, RepeatIsDueOnlyAfterTheIntervalHasPassed) {
  struct Step {
    long t;
    const char* text;
    const char* written;  // nullptr: nothing
    int backoff;
  };
  const Step steps[] = {
      {0, "x", "x", 0},
      {30, "x", nullptr, 0},
      {31, "x", "last message repeated 2 times", 1},
      {151, "x", nullptr, 1},
      {152, "x", "last message repeated 2 times", 2},
      {752, "x", nullptr, 2},
      {753, "x", "last message repeated 2 times", 2},
      {1353, "x", nullptr, 2},
      {1354, "x", "last message repeated 2 times", 2},
      {1355, "y", "y", 0},
      {1385, "y", nullptr, 0},
      {1386, "y", "last message repeated 2 times", 1},
  };
  logdest* d = file("a");
  std::string want;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "t = " << s.t << ", " << s.text);
    at(s.t);
    send(s.text);
    if (s.written != nullptr) want += entry(s.t, s.written);
    EXPECT_EQ(read("a"), want);
    EXPECT_EQ(d->backoff, s.backoff);
  }
}

// What makes the second of two messages a repeat: length, text and host,
// never the priority.
TEST_F(RoutingTest, WhatCountsAsARepeat) {
  const std::string t119(119, 'a'), t120(120, 'a'), t130(130, 'a');
  const std::string h120(120, 'h'), h121(121, 'h');
  struct Row {
    const char* what;
    std::string text1, host1;
    int pri1;
    std::string text2, host2;
    int pri2;
    bool repeat;
  };
  const Row rows[] = {
      {"same text, same host", "x", "testhost", 13, "x", "testhost", 13, true},
      {"other host", "x", "alpha", 13, "x", "beta", 13, false},
      {"other priority", "x", "testhost", 13, "x", "testhost", 14, true},
      {"other facility", "x", "testhost", 13, "x", "testhost", 30, true},
      {"same length, other text", "ab", "testhost", 13, "ac", "testhost", 13, false},
      {"longer text", "x", "testhost", 13, "x ", "testhost", 13, false},
      {"119 characters", t119, "testhost", 13, t119, "testhost", 13, true},
      {"120 characters", t120, "testhost", 13, t120, "testhost", 13, false},
      {"empty after a long text", t130, "testhost", 13, "", "testhost", 13, true},
      {"empty after a long text, other host", t130, "a", 13, "", "b", 13, false},
      {"host of 120 characters", "x", h120, 13, "x", h120, 13, true},
      {"host of 121 characters", "x", h121, 13, "x", h121, 13, false},
      // A cut host once matched the host whose whole name is what was kept.
      {"host that is a cut host's kept part", "x", h121, 13, "x", h120, 13, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    resetdaemon();
    logdest* d = file(r.what);
    at(0);
    send(r.text1, r.pri1, r.host1.c_str());
    at(1);
    send(r.text2, r.pri2, r.host2.c_str());
    std::string want = entry(0, r.text1);
    if (!r.repeat) want += entry(1, r.text2);
    EXPECT_EQ(read(r.what), want);
    EXPECT_EQ(d->repeats, r.repeat ? 1 : 0);
    // What is saved of the last fresh message.
    const std::string& saved = r.repeat ? r.text1 : r.text2;
    const std::string& host = r.repeat ? r.host1 : r.host2;
    bool kept = saved.size() < 120;
    EXPECT_EQ(d->lasttext, kept ? saved : "");
    EXPECT_EQ(d->lastlen, kept ? static_cast<int>(saved.size()) : 0);
    EXPECT_EQ(d->lasthost, host.substr(0, kHostMax));
    EXPECT_EQ(d->lastpri, r.repeat ? r.pri1 : r.pri2);
  }
}

// Which of several destinations take each level of facility 3 (daemon).
TEST_F(RoutingTest, LevelMasksSelectDestinations) {
  struct Row {
    const char* name;
    int facility;
    uint8_t mask;
    const char* levels;  // the levels it takes
  };
  const Row rows[] = {
      {"every", 3, 0xff, "01234567"},  {"err-and-up", 3, 0xf0, "0123"},
      {"err-only", 3, 0x10, "3"},      {"info-only", 3, 0x02, "6"},
      {"emerg-only", 3, 0x80, "0"},    {"none", 3, 0x00, ""},
      {"other-facility", 4, 0xff, ""}, {"mark-slot", kMarkSlot, 0xff, ""},
  };
  std::vector<logdest*> dests;
  for (const Row& r : rows) {
    std::array<uint8_t, kNumMasks> m {};
    m[static_cast<size_t>(r.facility)] = r.mask;
    dests.push_back(file(r.name, &m));
  }
  for (int level = 0; level < 8; level++) send("level " + std::to_string(level), 3 * 8 + level);
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    std::string want;
    for (const char* l = r.levels; *l != '\0'; l++) want += entry(0, std::string("level ") + *l);
    EXPECT_EQ(read(r.name), want);
    if (*r.levels == '\0') {  // a destination that took nothing was not touched
      EXPECT_EQ(dests[i]->laststamp[0], '\0');
      EXPECT_EQ(dests[i]->lastwrite, 0);
    }
  }
}

// Facility indexes 25 and above (priorities 200..1023) have no mask: no
// destination takes them, not even one that takes everything.
TEST_F(RoutingTest, FacilitiesAboveTheMarkSlotReachNoDestination) {
  auto all = allmasks();
  logdest* d = file("a", &all);
  for (int pri : {200, 207, 1023}) send("x" + std::to_string(pri), pri);
  EXPECT_EQ(read("a"), "");
  EXPECT_EQ(d->lastwrite, 0);
  send("y", 199);
  EXPECT_EQ(read("a"), entry(0, "y"));
}

// A mark message is taken where the mark slot has the info bit, and only
// by a destination whose last output lies at least mark_interval / 2 back.
TEST_F(RoutingTest, MarkSpacing) {
  struct Row {
    int32_t interval;
    long elapsed;  // since the destination's last output
    bool taken;
  };
  const Row rows[] = {
      {1200, 599, false}, {1200, 600, true},    {60, 29, false}, {60, 30, true}, {0, 0, true},
      {-60, 0, false},    {-60, 100000, false}, {-1, 0, true},  // -1 / 2 truncates to 0: nothing is
                                                                // skipped
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "mark_interval " << r.interval << ", " << r.elapsed << " s after output");
    resetdaemon();
    mark_interval = r.interval;
    auto all = allmasks();
    logdest* d = file("m" + std::to_string(r.interval) + "-" + std::to_string(r.elapsed), &all);
    at(0);
    send("x");
    at(r.elapsed);
    mark();
    std::string want = entry(0, "x");
    if (r.taken) want += entry(r.elapsed, "-- MARK --");
    EXPECT_EQ(readfile(d->path), want);
  }
}

TEST_F(RoutingTest, MarkTakesOnlyTheInfoBitOfTheMarkSlot) {
  struct Row {
    const char* name;
    uint8_t facility0, markslot;
    bool taken;
  };
  const Row rows[] = {
      {"info", 0x00, 0x02, true},
      {"every level", 0x00, 0xff, true},
      {"all but info", 0xff, 0xfd, false},
      {"kern only", 0xff, 0x00, false},
  };
  for (const Row& r : rows) {
    std::array<uint8_t, kNumMasks> m {};
    m[0] = r.facility0;
    m[kMarkSlot] = r.markslot;
    file(r.name, &m);
  }
  logdest* wildcard = file("wildcard");  // facilities 0..23, not the mark slot
  mark();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(read(r.name), r.taken ? entry(0, "-- MARK --") : "");
  }
  EXPECT_EQ(read("wildcard"), "");
  EXPECT_EQ(wildcard->lastwrite, 0);
}

// A mark is a fresh message: it flushes a pending repeat, resets the back-off
// and becomes the saved message, which a received "-- MARK --" repeats.
TEST_F(RoutingTest, MarkFlushesRepeatsAndCanBeRepeated) {
  auto all = allmasks();
  logdest* d = file("a", &all);
  at(0);
  send("x");
  at(10);
  send("x");
  at(31);
  send("x");  // due: notice, backoff 1
  at(40);
  send("x");
  ASSERT_EQ(d->repeats, 1);
  ASSERT_EQ(d->backoff, 1);
  at(700);
  mark();
  at(710);
  send("-- MARK --", 13, localhost);
  EXPECT_EQ(read("a"), entry(0, "x") + entry(31, "last message repeated 2 times") + entry(40, "x") +
                           entry(700, "-- MARK --"));
  EXPECT_EQ(d->repeats, 1);
  EXPECT_EQ(d->backoff, 0);
  EXPECT_EQ(d->lastpri, kPriMark);
}

// Priorities 192..199 meet the mark slot but are ordinary messages: they
// take the repeat test and are never skipped for recent output.
TEST_F(RoutingTest, FacilityTwentyFourIsOrdinary) {
  std::array<uint8_t, kNumMasks> m {};
  m[kMarkSlot] = 0xff;
  logdest* d = file("a", &m);
  logdest* other = file("b");  // facilities 0..23
  send("one", 192);
  send("two", 198);  // right after output: a mark would be skipped here
  at(1);
  send("two", 199);
  mark();  // and a mark is
  EXPECT_EQ(read("a"), entry(0, "one") + entry(0, "two"));
  EXPECT_EQ(d->repeats, 1);
  EXPECT_EQ(d->lastpri, 198);
  EXPECT_EQ(read("b"), "");
  EXPECT_EQ(other->lastwrite, 0);
}

// An UNUSED record is matched, saves the message and counts repeats, but
// nothing is written for it.
TEST_F(RoutingTest, UnusedRecordIsStillUpdated) {
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_NONBLOCK | O_CLOEXEC), 0);
  logdest* d = addrecord();
  memset(d->levelmask, 0xff, kNumMasks);
  d->fd = static_cast<int16_t>(pipefd[1]);  // not the writer's to use
  at(5);
  send("x", 30, "peer");
  EXPECT_EQ(d->lasttext, std::string("x"));
  EXPECT_EQ(d->lastlen, 1);
  EXPECT_EQ(d->lasthost, std::string("peer"));
  EXPECT_EQ(d->lastpri, 30);
  EXPECT_EQ(d->laststamp, stampat(5));
  EXPECT_EQ(d->lastwrite, kT0 + 5);
  at(6);
  send("x", 31, "peer");
  EXPECT_EQ(d->repeats, 1);
  EXPECT_EQ(d->laststamp, stampat(6));
  EXPECT_EQ(d->lastpri, 30);
  char c;
  EXPECT_EQ(::read(pipefd[0], &c, 1), -1);
  EXPECT_EQ(d->kind, Kind::UNUSED);
  close(pipefd[0]);
  close(pipefd[1]);
}

// While no configuration is loaded every message, whatever its priority,
// goes to the console, one entry each, with no repeat test; the console is
// opened and closed around every message.
TEST_F(RoutingTest, UnconfiguredGoesToTheConsole) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  setenv(kConsoleEnv, pty.name.c_str(), 1);
  configured = 0;
  logdest* d = file("a");
  const std::string t300(300, 'c');
  int fds = openfds();
  send("x");
  send("x");
  send("kern", 0);
  send("high", 1023);
  send("");
  at(7);
  send(t300);
  EXPECT_EQ(pty.drain(), stampat(0) + " x\r\n" + stampat(0) + " x\r\n" + stampat(0) + " kern\r\n" +
                             stampat(0) + " high\r\n" + stampat(0) + " \r\n" + stampat(7) + " " +
                             t300 + "\r\n");
  EXPECT_EQ(openfds(), fds);
  EXPECT_EQ(consdest.laststamp, stampat(7));
  EXPECT_EQ(consdest.kind, Kind::CONSOLE);
  EXPECT_EQ(read("a"), "");
  EXPECT_EQ(d->lastwrite, 0);
}

TEST_F(RoutingTest, MissingConsoleLosesTheMessageSilently) {
  const std::string missing = dir.file("no-console");
  setenv(kConsoleEnv, missing.c_str(), 1);
  configured = 0;
  int fds = openfds();
  send("x");
  EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "the console is never created";
  EXPECT_EQ(consdest.kind, Kind::CONSOLE);
  EXPECT_EQ(openfds(), fds);
}

// A console whose write fails is switched off for good: its own report
// finds it UNUSED, and later messages open and close it but write nothing.
TEST_F(RoutingTest, FailedConsoleStaysOff) {
  Pty failing;
  ASSERT_FALSE(failing.name.empty());
  setenv(kConsoleEnv, failing.name.c_str(), 1);
  failwrites(failing.name, ENOSPC);
  configured = 0;
  int fds = openfds();
  send("x");
  EXPECT_EQ(consdest.kind, Kind::UNUSED);
  EXPECT_EQ(openfds(), fds);
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  setenv(kConsoleEnv, pty.name.c_str(), 1);
  fds = openfds();
  send("y");
  ASSERT_EQ(write(pty.slave, "end", 3), 3);  // behind anything the daemon wrote
  EXPECT_EQ(pty.drain(), "end");
  EXPECT_EQ(openfds(), fds);
}

// A destination that fails while a message is routed reports it at once:
// earlier destinations get the report after the message, later ones before
// it; the failed one (held: the disk is full) gets nothing more, and is
// reported only once.
TEST_F(RoutingTest, FailureReportIsRoutedInsideTheMessage) {
  file("before");
  logdest* full = file("full");
  ASSERT_GE(full->fd, 0);
  failwrites(dir.file("full"), ENOSPC);
  file("after");
  send("x");
  const std::string report = "jotterd: " + dir.file("full") + ": No space left on device";
  EXPECT_EQ(full->kind, Kind::FILE);
  EXPECT_TRUE(full->held);
  EXPECT_EQ(read("before"), entry(0, "x") + entry(0, report));
  EXPECT_EQ(read("after"), entry(0, report) + entry(0, "x"));
  at(1);
  send("y");
  EXPECT_EQ(read("before"), entry(0, "x") + entry(0, report) + entry(1, "y"));
  EXPECT_EQ(read("after"), entry(0, report) + entry(0, "x") + entry(1, "y"));
  EXPECT_EQ(full->lasttext, std::string("y"));
}

// Message texts are data: printf directives in them are written as they came.
TEST_F(RoutingTest, TextIsWrittenAsItCame) {
  file("a");
  const std::string text = "%n%s%x%d\t\x1b[0m\r";
  send(text);
  EXPECT_EQ(read("a"), entry(0, text));
}

}  // namespace
