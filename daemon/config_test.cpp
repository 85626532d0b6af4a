// config_test.cpp -- init on real files: what becomes a record, the
// built-in configuration, the -d listing, the restart notice, the console
// during a load, pending repeats at a reload and descriptors across loads.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"

namespace {

std::vector<std::string> splitlines(const std::string& text, const char* end = "\n") {
  std::vector<std::string> out;
  size_t at = 0;
  size_t n = strlen(end);
  while (at < text.size()) {
    size_t e = text.find(end, at);
    if (e == std::string::npos) {
      out.push_back(text.substr(at) + "<unterminated>");
      break;
    }
    out.push_back(text.substr(at, e - at));
    at = e + n;
  }
  return out;
}

// The texts of the console entries "stamp text\r\n".
std::vector<std::string> consoletexts(const std::string& raw) {
  std::vector<std::string> out;
  for (const std::string& line : splitlines(raw, "\r\n"))
    out.push_back(line.size() > kStampLen ? line.substr(kStampLen + 1) : "<short: " + line + ">");
  return out;
}

std::vector<const logdest*> records() {
  std::vector<const logdest*> out;
  for (const logdest* d = destlist; d != nullptr; d = d->next) out.push_back(d);
  return out;
}

// One record as the -d listing shows it.
std::string listed(const logdest* d) {
  std::string s;
  char b[8];
  for (int i = 0; i < kNumMasks; i++) {
    if (d->levelmask[i] == 0) {
      s += "X ";
    } else {
      snprintf(b, sizeof b, "0x%02x ", d->levelmask[i]);
      s += b;
    }
  }
  s += kindname(d);
  s += ": ";
  if (d->kind == Kind::FORW) s += d->forw.hostname;
  if (d->kind == Kind::FILE || d->kind == Kind::TTY) s += d->path;
  return s;
}

// The configuration file and every action live in a temp directory; the
// console is a pty; the daemon is unconfigured, as at start-up.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetdaemon();
    configured = 0;
    ASSERT_GE(con.slave, 0) << "no pty";
    setenv(kConsoleEnv, con.name.c_str(), 1);
    conf = dir.file("syslog.conf");
    config_file = conf.c_str();
  }
  void TearDown() override {
    unsetenv(kConsoleEnv);
    resetdaemon();
  }
  // Writes the configuration, "$D" standing for the directory.
  void writeconf(std::string text) {
    for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at))
      text.replace(at, 2, dir.path);
    writefile(conf, text);
  }
  std::string path(const std::string& name) const { return dir.file(name); }
  // init with standard output captured.
  std::string load(int sig = 0) {
    StdoutCapture cap;
    init(sig);
    return cap.text();
  }

  TempDir dir;
  Pty con;
  std::string conf;
};

// ==== The built-in configuration ===========================================

TEST_F(ConfigTest, MissingFileLoadsTheBuiltInQuietly) {
  conf = dir.file("absent.conf");
  config_file = conf.c_str();
  EXPECT_EQ(load(), "cannot open " + conf + "\n");
  EXPECT_EQ(configured, 1);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  std::string f0;
  for (int i = 0; i < 24; i++) f0 += "0xf0 ";
  EXPECT_EQ(listed(recs[0]), f0 + "X TTY: /CON");
  EXPECT_STREQ(recs[0]->path, "/CON");
  std::string panic;
  for (int i = 0; i < 24; i++) panic += "0x80 ";
  EXPECT_EQ(listed(recs[1]), panic + "X UNUSED: ");
  EXPECT_EQ(con.drain(100), "") << "no restart notice, nothing else";
  // err and worse reach the console through the built-in record; info not.
  logmsg(kPriRestart, "jotterd: restart", localhost, 0);
  logmsg(27, "disk on fire", localhost, 0);
  EXPECT_EQ(consoletexts(con.drain()), std::vector<std::string> {"disk on fire"});
}

TEST_F(ConfigTest, MissingFileWithDebugPrintsNoListing) {
  conf = dir.file("absent.conf");
  config_file = conf.c_str();
  debug = 1;
  std::string out = load();
  EXPECT_NE(out.find("cannot open " + conf + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TTY: /CON"), std::string::npos) << out;
  EXPECT_EQ(out.find("restart"), std::string::npos) << out;
}

// ==== The -d listing =======================================================

TEST_F(ConfigTest, DebugListingFormat) {
  inetinuse = 1;
  const std::vector<std::string> lines = {
      "*.ERR\t/CON",
      "mail.info,news.err\t" + path("a"),
      "kern,daemon.=debug\t@127.0.0.1",
      "mark.info\toperator",
      "bogus.info\t" + path("b"),
      "*.*\t" + path("none/x"),  // a path that did not open: UNUSED shows none
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  writeconf(text);
  debug = 1;
  std::string out = load();

  std::string f0;
  for (int i = 0; i < 24; i++) f0 += "0xf0 ";
  std::vector<std::string> want = {
      f0 + "X TTY: /CON",
      "X X 0xfe X X X X 0xf0 X X X X X X X X X X X X X X X X X FILE: " + path("a"),
      "0x01 X X 0x01 X X X X X X X X X X X X X X X X X X X X X FORW: 127.0.0.1",
      "X X X X X X X X X X X X X X X X X X X X X X X X 0xfe UNUSED: ",
      "X X X X X X X X X X X X X X X X X X X X X X X X X UNUSED: ",
      std::string(24 * 5, ' ') + "X UNUSED: ",
  };
  for (size_t i = 0; i < 24 * 5; i += 5) want.back().replace(i, 5, "0xff ");
  std::vector<std::string> got;
  std::vector<std::string> all = splitlines(out);
  size_t firstlisted = all.size(), lastcfline = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].rfind("X ", 0) == 0 || all[i].rfind("0x", 0) == 0) {
      got.push_back(all[i]);
      firstlisted = std::min(firstlisted, i);
    }
    if (all[i].rfind("cfline(", 0) == 0) lastcfline = i;
  }
  EXPECT_EQ(got, want) << out;
  // Each line was traced as cfline saw it, and the listing follows them all.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "init");
  for (const std::string& l : lines)
    EXPECT_NE(out.find("cfline(" + l + ")\n"), std::string::npos) << l;
  EXPECT_LT(lastcfline, firstlisted);
  EXPECT_EQ(all.back(), "jotterd: restarted");
}

// ==== What the loader hands to cfline ======================================

TEST_F(ConfigTest, CommentsBlanksAndLineEnds) {
  writeconf(
      "# comment\n"
      "   # indented comment\n"
      "\t#tab comment\n"
      "\n"
      " \t \v\f\r\n"
      "mail.info\t$D/a  \t \r\n"
      "news.err\t$D/b # no comment\n"
      "  mail.info\t$D/c\n"
      "\t$D/d\n"
      "\r\n"
      "user.*\t$D/e");  // no final line feed
  load();
  auto recs = records();
  ASSERT_EQ(recs.size(), 5u);
  const std::string none = "X X X X X X X X X X X X X X X X X X X X X X X X X ";
  EXPECT_EQ(listed(recs[0]),
            "X X 0xfe X X X X X X X X X X X X X X X X X X X X X X FILE: " + path("a"));
  EXPECT_EQ(listed(recs[1]),
            "X X X X X X X 0xf0 X X X X X X X X X X X X X X X X X FILE: " + path("b # no comment"));
  EXPECT_EQ(listed(recs[2]), none + "UNUSED: ");  // indented: no selectors
  EXPECT_EQ(listed(recs[3]), none + "FILE: " + path("d"));
  EXPECT_EQ(listed(recs[4]),
            "X 0xff X X X X X X X X X X X X X X X X X X X X X X X FILE: " + path("e"));
  EXPECT_NE(access(path("c").c_str(), F_OK), 0);
  EXPECT_EQ(con.drain(100), "") << "nothing to report";
}

TEST_F(ConfigTest, CommentsOnlyGiveAnEmptyList) {
  writeconf("# nothing\n\n   \n\t# here\n");
  std::string out = load();
  EXPECT_EQ(out, "");
  EXPECT_EQ(destlist, nullptr);
  EXPECT_EQ(configured, 1);
  logmsg(27, "dropped", localhost, 0);
  EXPECT_EQ(con.drain(100), "") << "configured: nothing goes to the console";
}

// The line buffer holds 5119 characters; the rest of a line is a line of
// its own.
TEST_F(ConfigTest, LongLinesAreReadInPieces) {
  const size_t piece = kLineMax - 1;
  std::string head = "mail.info" + std::string(piece - 9, ' ');  // blanks: trimmed
  std::string tail = "\t" + path("b");
  std::string rest = "news.err" + std::string(6000 - piece - 8 - tail.size(), ' ') + tail;
  ASSERT_EQ((head + rest).size(), 6000u);
  writeconf(head + rest + "\n" +  // 6000 characters: two lines
            head + "\n" +         // exactly 5119: its line end is a blank piece
            "user.*\t$D/c\n" + std::string(20000, 'x'));  // 4 pieces, no final line feed
  load();
  auto recs = records();
  ASSERT_EQ(recs.size(), 8u);
  const std::string none = "X X X X X X X X X X X X X X X X X X X X X X X X X ";
  EXPECT_EQ(listed(recs[0]), "X X 0xfe X X X X X X X X X X X X X X X X X X X X X X UNUSED: ");
  EXPECT_EQ(listed(recs[1]),
            "X X X X X X X 0xf0 X X X X X X X X X X X X X X X X X FILE: " + path("b"));
  EXPECT_EQ(listed(recs[2]), listed(recs[0]));
  EXPECT_EQ(listed(recs[3]),
            "X 0xff X X X X X X X X X X X X X X X X X X X X X X X FILE: " + path("c"));
  for (size_t i = 4; i < 8; i++) EXPECT_EQ(listed(recs[i]), none + "UNUSED: ") << i;
  // Each piece of x's is a selector without a level.
  EXPECT_EQ(consoletexts(con.drain()),
            std::vector<std::string>(4, "jotterd: unknown priority name \"\""));
}

TEST_F(ConfigTest, BinaryBytesAndNulInLines) {
  using namespace std::string_literals;
  writeconf("mail.info\t$D/a\0junk after the NUL\n"s +
            "\0news.info\t$D/z\n"s +  // nothing before the NUL: blank
            "\x80\xff\x01.info\t$D/b\n"
            "news.*\t$D/\xc3\xa9\x01\n"
            "\x1b[2J\x07.*\t$D/c\n");
  load();
  auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]->kind, Kind::FILE);
  EXPECT_EQ(std::string(recs[0]->path), path("a"));
  EXPECT_EQ(recs[1]->kind, Kind::UNUSED);
  EXPECT_EQ(recs[2]->kind, Kind::FILE);
  EXPECT_EQ(std::string(recs[2]->path), path("\xc3\xa9\x01"));
  EXPECT_EQ(recs[3]->kind, Kind::UNUSED);
  EXPECT_EQ(consoletexts(con.drain()),
            (std::vector<std::string> {"jotterd: unknown facility name \"\x80\xff\x01\"",
                                       "jotterd: unknown facility name \"\x1b[2J\x07\""}));
  EXPECT_NE(access(path("z").c_str(), F_OK), 0);
}

// ==== Restart notice and reports during the load ===========================

TEST_F(ConfigTest, RestartReachesWhatTakesSyslogInfo) {
  writeconf(
      "syslog.info\t$D/a\n"
      "syslog.notice\t$D/b\n"
      "*.*\t$D/c\n"
      "mail.*;mark.*\t$D/d\n"
      "syslog.=info\t$D/e\n"
      "syslog.=err\t$D/f\n");
  EXPECT_EQ(load(), "");
  std::string restart = entry(0, "jotterd: restart");
  for (const char* name : {"a", "c", "e"}) EXPECT_EQ(readfile(path(name)), restart) << name;
  for (const char* name : {"b", "d", "f"}) EXPECT_EQ(readfile(path(name)), "") << name;
  EXPECT_EQ(con.drain(100), "");
}

TEST_F(ConfigTest, FaultyLinesReportOnTheConsoleDuringTheLoad) {
  writeconf(
      "mail.bogus\t$D/a\n"
      "bogus.info\t$D/b\n"
      "*.*\t$D/c\n"
      "mail.info\t$D/none/x\n"
      "*.*\t@no-such-host.invalid\n"  // the UDP socket is not in use: silent
      "syslog.*\t$D/d\n");
  load();
  auto recs = records();
  ASSERT_EQ(recs.size(), 6u);
  const Kind want[] = {Kind::UNUSED, Kind::UNUSED, Kind::FILE,
                       Kind::UNUSED, Kind::UNUSED, Kind::FILE};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(recs[i]->kind, want[i]) << i;
  EXPECT_EQ(
      consoletexts(con.drain()),
      (std::vector<std::string> {"jotterd: unknown priority name \"bogus\"",
                                 "jotterd: unknown facility name \"bogus\"",
                                 "jotterd: " + path("none/x") + ": No such file or directory"}));
  // The reports went to the console alone; the list got the restart only.
  EXPECT_EQ(readfile(path("c")), entry(0, "jotterd: restart"));
  EXPECT_EQ(readfile(path("d")), entry(0, "jotterd: restart"));
  EXPECT_NE(access(path("a").c_str(), F_OK), 0);
  EXPECT_NE(access(path("b").c_str(), F_OK), 0);
}

// ==== Reloads ==============================================================

TEST_F(ConfigTest, ReloadReplacesTheList) {
  writeconf("user.*\t$D/a\n");
  load();
  writeconf("user.*\t$D/b\n");
  load(SIGHUP);
  logmsg(14, "after", localhost, 0);
  EXPECT_EQ(readfile(path("a")), "");
  EXPECT_EQ(readfile(path("b")), entry(0, "after"));
  ASSERT_EQ(records().size(), 1u);
}

TEST_F(ConfigTest, ReloadWritesPendingRepeatsBeforeClosing) {
  writeconf("*.*\t$D/a\nmail.*\t$D/b\nmail.*\t$D/c\n");
  load();
  for (int i = 1; i <= 3; i++) {
    setclock(kT0 + i);
    logmsg(14, "x", localhost, 0);  // a: x, then two repeats
  }
  setclock(kT0 + 4);
  logmsg(22, "y", localhost, 0);
  setclock(kT0 + 5);
  logmsg(22, "y", localhost, 0);  // b and c: y, then one repeat
  setclock(kT0 + 9);
  load(SIGHUP);
  EXPECT_EQ(readfile(path("a")), entry(0, "jotterd: restart") + entry(1, "x") +
                                     entry(3, "last message repeated 2 times") + entry(4, "y") +
                                     entry(5, "y") + entry(9, "jotterd: restart"));
  EXPECT_EQ(readfile(path("b")), entry(4, "y") + entry(5, "y"))
      << "one pending repeat: the saved message again, stamped with the repeat";
  for (const logdest* d : records()) EXPECT_EQ(d->repeats, 0);
  EXPECT_EQ(con.drain(100), "");
}

TEST_F(ConfigTest, ReloadFlushesARunOfRepeats) {
  writeconf("user.*\t$D/a\n");
  load();
  for (int i = 1; i <= 4; i++) {
    setclock(kT0 + i);
    logmsg(14, "x", localhost, 0);
  }
  setclock(kT0 + 9);
  load(SIGHUP);
  EXPECT_EQ(readfile(path("a")), entry(1, "x") + entry(4, "last message repeated 3 times"));
}

// A terminal that fails while its repeats are flushed is switched off and
// reported on the console; the teardown goes on with the next record.
TEST_F(ConfigTest, ReloadSurvivesAFailingFlush) {
  Pty gone;
  ASSERT_GE(gone.slave, 0);
  writeconf("user.*\t" + gone.name + "\nuser.*\t$D/a\n");
  load();
  ASSERT_EQ(records()[0]->kind, Kind::TTY);
  logmsg(14, "x", localhost, 0);
  logmsg(14, "x", localhost, 0);
  logmsg(14, "x", localhost, 0);
  close(gone.master);  // the terminal hangs up
  gone.master = -1;
  close(gone.slave);
  gone.slave = -1;
  writeconf("user.*\t$D/a\n");
  setclock(kT0 + 9);
  load(SIGHUP);
  EXPECT_EQ(readfile(path("a")), entry(0, "x") + entry(0, "last message repeated 2 times"));
  std::vector<std::string> seen = consoletexts(con.drain());
  ASSERT_EQ(seen.size(), 1u) << testing::PrintToString(seen);
  EXPECT_EQ(seen[0].rfind("jotterd: " + gone.name + ": ", 0), 0u) << seen[0];
}

// Every load closes what the one before opened, once: a hundred reloads
// hold the descriptors of one, and a descriptor that the writer closed
// already is not closed again (here its number is in use elsewhere).
TEST_F(ConfigTest, DescriptorsAreNotLeakedNorClosedTwice) {
  inetinuse = 1;
  writeconf(
      "*.*\t$D/a\n"
      "*.*\t$D/a\n"  // the same path again: a descriptor of its own
      "*.err\t/CON\n"
      "*.*\t@127.0.0.1\n"
      "*.*\t$D/none/x\n"
      "*.*\toperator\n"
      "user.*\t/proc/self/mem\n");  // writing at its offset 0 fails: EIO
  load();
  auto recs = records();
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_NE(recs[0]->fd, recs[1]->fd);
  ASSERT_EQ(recs[6]->kind, Kind::FILE);
  int stale = recs[6]->fd;
  int base = openfds();
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  for (int round = 0; round < 100; round++) {
    logmsg(14, ("round " + std::to_string(round)).c_str(), localhost, 0);  // the last one fails
    ASSERT_EQ(destlist->next->next->next->next->next->next->kind, Kind::UNUSED) << round;
    if (round == 0) {
      // The writer closed the failing file; give its number to another owner.
      ASSERT_EQ(dup2(probe, stale), stale);
    }
    con.drain(0);  // keep the console from filling up
    load(SIGHUP);
    if (round == 0) {
      EXPECT_NE(fcntl(stale, F_GETFD), -1) << "a closed descriptor was closed again";
      close(stale);
    }
    EXPECT_EQ(openfds(), base + 1) << "round " << round;
  }
  close(probe);
  for (const logdest* d : records()) {
    if (d->kind == Kind::FILE || d->kind == Kind::TTY) {
      EXPECT_NE(fcntl(d->fd, F_GETFD), -1);
    }
  }
}

}  // namespace

// A reload keeps what an outage cost. A held file or target that the new
// configuration names again keeps its hold and its count, and the first
// entry it writes after the outage says the whole count; so does a target
// that waited for its name. What one that the new configuration drops lost
// is said once the new list is in place.
TEST_F(ConfigTest, ReloadKeepsWhatAnOutageCost) {
  inetinuse = 1;
  UdpPeer own, kept, dropped, named;  // the daemon's UDP socket and three targets
  inetsock = own.fd;
  auto target = [](const UdpPeer& p) {
    return "127.0.0.1:" + std::to_string(ntohs(p.addr.sin_port));
  };
  const std::string common = "*.*\t$D/kept.log\n*.*\t@" + target(kept) + "\n*.*\t@" +
                             target(named) + "\nsyslog.*\t$D/reports.log\n";
  writeconf(common + "*.*\t$D/dropped.log\n*.*\t@" + target(dropped) + "\n");
  load();
  std::vector<logdest*> recs;
  for (logdest* d = destlist; d != nullptr; d = d->next) recs.push_back(d);
  ASSERT_EQ(recs.size(), 6u);
  recs[2]->held = recs[2]->unresolved = true;  // as a name that has not resolved leaves it
  failwrites(path("kept.log"), ENOSPC);
  failwrites(path("dropped.log"), ENOSPC);
  failsends(ENETUNREACH);
  for (const char* text : {"lost 1", "lost 2", "lost 3"}) logmsg(13, text, localhost, 0);
  for (int i : {0, 1, 4, 5}) ASSERT_TRUE(recs[static_cast<size_t>(i)]->held) << i;
  const int32_t keptfile = recs[0]->unwritten, keptforw = recs[1]->unwritten;
  const int32_t waited = recs[2]->unwritten;
  const int32_t droppedfile = recs[4]->unwritten, droppedforw = recs[5]->unwritten;
  const std::string before = readfile(path("reports.log"));
  const int fails = failedcalls();

  failsends(0);  // the network is back; the disk is still full
  writeconf(common);
  load(SIGHUP);
  EXPECT_EQ(failedcalls(), fails) << "a file held again tries not within its second";
  auto reloaded = records();
  ASSERT_EQ(reloaded.size(), 4u);
  EXPECT_TRUE(reloaded[0]->held);
  EXPECT_TRUE(reloaded[1]->held);
  failwrites("", 0);
  setclock(kT0 + 1);
  logmsg(13, "back", localhost, 0);

  std::string after = readfile(path("reports.log")).substr(before.size());
  // Lost by the held ones since the reload: the restart notice, the
  // target's resumed report and the two reports of the dropped ones.
  const std::vector<std::string> want = {
      "jotterd: sendto " + target(named) + ": resumed, " + std::to_string(waited) +
          " entries not sent",
      "jotterd: restart",
      "jotterd: " + path("dropped.log") + ": " + std::to_string(droppedfile) +
          " entries not written",
      "jotterd: " + target(dropped) + ": " + std::to_string(droppedforw) + " entries not sent",
      // The target takes the file's report, and says its own inside it.
      "jotterd: sendto " + target(kept) + ": resumed, " + std::to_string(keptforw + 4) +
          " entries not sent",
      "jotterd: " + path("kept.log") + ": resumed, " + std::to_string(keptfile + 4) +
          " entries not written",
  };
  std::vector<std::string> got;
  for (const std::string& line : splitlines(after)) got.push_back(line.substr(kStampLen + 1));
  EXPECT_EQ(got, want);
  EXPECT_EQ(readfile(path("kept.log")), entry(0, "jotterd: restart") + entry(1, "back") +
                                            entry(1, want[5]) + entry(1, want[4]));
  inetsock = -1;
}

#if defined(__SANITIZE_ADDRESS__)
#define JOTTER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JOTTER_ASAN 1
#endif
#endif
#ifndef JOTTER_ASAN
#define JOTTER_ASAN 0
#endif

// Memory that runs out in the middle of a load: the records read so far
// make the list, the failure is reported, and the daemon goes on.
TEST(ConfigMemoryTest, ExhaustedMemoryEndsTheReadingWithAReport) {
#if JOTTER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator does not meet an address-space limit";
#endif
  TempDir dir;
  std::string conf = dir.file("big.conf");
  std::string lines;
  for (int i = 0; i < 400000; i++) lines += "mail.info\n";  // UNUSED records, no descriptors
  writefile(conf, lines);
  std::string console = dir.file("console");
  writefile(console, "");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    resetdaemon();
    setenv("JOTTERD_CONSOLE", console.c_str(), 1);
    config_file = conf.c_str();
    rlimit lim {};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = 96ull << 20;  // far less than 400000 records need
    setrlimit(RLIMIT_AS, &lim);
    init(0);
    int records = 0;
    for (logdest* d = destlist; d != nullptr; d = d->next) records++;
    _exit(configured == 1 && records > 1000 && records < 400000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(
      readfile(console).find("jotterd: cannot allocate a destination: Cannot allocate memory"),
      std::string::npos)
      << readfile(console);
}
