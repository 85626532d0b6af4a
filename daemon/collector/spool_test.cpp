// spool_test.cpp -- a collector's spool (-S): the entries that would wait
// go to the target's file and reach the collector in order, memory and
// spool alike, across a collector that goes away and comes back, a break,
// a crash of the daemon, a reload and the stop; a torn or garbled end is
// cut off with one report and never sent; the bound and a full disk drop
// and count exactly; a spool that no line names is told at each load. The
// collector is a loopback listener of the test's; the clock is the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "collector/collectortest.h"
#include "platform.h"
#include "testutil.h"

namespace {

class SpoolTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestCollector collector;
  std::string spooldir;              // spool_dir points here
  std::string conffile;              // and config_file here, once a test loads one
  std::string got;                   // what the collector received, across connections
  std::vector<std::string> arrived;  // got in messages, as far as its frames are whole
  size_t parsed = 0;                 // the bytes of got that arrived holds

  void SetUp() override {
    resetdaemon();
    unsetenv(kConsoleEnv);
    spooldir = dir.file("spool");
    spool_dir = spooldir.c_str();
    uint8_t m[kNumMasks] {};
    m[5] = 0x10;  // syslog.err: the reports
    addfile(dir.file("sink"), m);
  }
  void TearDown() override { resetdaemon(); }

  std::string where() const { return "127.0.0.1:" + std::to_string(collector.port()); }
  std::string spoolpath() const { return spooldir + "/" + where() + ".spool"; }
  std::string reports() const { return readfile(dir.file("sink")); }
  // A target on the collector that takes user.*.
  logdest* target() {
    logdest* d = addrecord();
    cfline(("user.*\t@@" + where()).c_str(), d);
    return d;
  }
  // The daemon loads a configuration of the target (unless told
  // otherwise) and the reports' file.
  void load(bool withtarget = true) {
    std::string text = "syslog.err\t" + dir.file("sink") + "\n";
    if (withtarget) text += "user.*\t@@" + where() + "\n";
    writefile(dir.file("conf"), text);
    writefile(dir.file("console"), "");
    setenv(kConsoleEnv, dir.file("console").c_str(), 1);
    conffile = dir.file("conf");
    config_file = conffile.c_str();
    init(0);
  }
  // The loaded target of the configuration.
  static logdest* loaded() {
    for (logdest* d = destlist; d != nullptr; d = d->next)
      if (d->kind == Kind::FORWTCP) return d;
    return nullptr;
  }
  // The receive loop's part around one wait of at most waitms.
  static void pump(int waitms = 20) { pumpwait(waitms); }
  // What came since the last look, taken apart into arrived.
  void takein() {
    got += collector.take();
    for (;;) {
      size_t sp = got.find(' ', parsed);
      if (sp == std::string::npos || sp - parsed > 4) break;
      size_t end = sp + 1 + std::stoul(got.substr(parsed, sp - parsed));
      if (end > got.size()) break;
      arrived.push_back(got.substr(sp + 1, end - sp - 1));
      parsed = end;
    }
  }
  // The collector's connections so far are forgotten.
  void forget() {
    got.clear();
    arrived.clear();
    parsed = 0;
  }
  // Pumps until the collector holds n messages in all, or about 5 s; then
  // a little more, so that one too many shows.
  std::vector<std::string> receive(size_t n) {
    for (int i = 0; i < 500 && arrived.size() < n; i++) {
      pump(10);
      takein();
    }
    for (int i = 0; i < 5; i++) {
      pump(10);
      takein();
    }
    return arrived;
  }
  // Pumps until the target has no connection and waits to retry.
  static void away(const logdest* d) {
    for (int i = 0; i < 100 && (d->tcp.retryat == 0 || d->fd >= 0); i++) pump(10);
    ASSERT_EQ(d->fd, -1) << "the collector is away";
  }
  // Pumps until the collector has accepted the target's connection and the
  // target knows it is connected.
  void accept(const logdest* d) {
    for (int i = 0; i < 100 && !(collector.accepted() && d->tcp.ready); i++) pump(10);
    ASSERT_TRUE(collector.accepted());
    ASSERT_TRUE(d->tcp.ready);
  }
  static void tick() {
    ontick(SIGALRM);
    alarm(0);  // the tick arms the next one
  }
  // The daemon dies: nothing more is written, its descriptors close.
  static void crash(logdest* d) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
    if (d->tcp.spool != nullptr) {
      close(d->tcp.spool->fd);
      free(d->tcp.spool);
      d->tcp.spool = nullptr;
    }
    freequeue(&d->tcp);
    d->kind = Kind::UNUSED;
  }

  static std::string number(int i) {
    char b[16];
    snprintf(b, sizeof b, "%04d", i);
    return b;
  }
  static void send(int i, const std::string& pad = "") {
    logmsg(13, ("myprog[123]: entry " + number(i) + pad).c_str(), "pc7", 0);
  }
  static std::string want(int i, const std::string& pad = "") {
    return "<13>1 2023-11-14T22:13:20.000000+00:00 pc7 myprog 123 - - entry " + number(i) + pad;
  }
  // A received message without its time stamp, which is the routing's.
  static std::string sans(const std::string& m) {
    size_t host = m.find(" pc7 ");
    return host == std::string::npos ? m : m.substr(host);
  }
  static std::string record(int i, const std::string& pad = "") {
    std::string m = want(i, pad);
    return std::to_string(m.size()) + " " + m + "\n";
  }
  static std::string header(long offset) {
    char b[64];
    snprintf(b, sizeof b, "jotterd-spool 1 %015ld\n", offset);
    return b;
  }
  // The messages of the records that the spool file holds from its
  // header's offset on (a record that is not whole ends them).
  std::vector<std::string> spooled() const {
    std::string text = readfile(spoolpath());
    if (text.size() < 32) return {};
    std::vector<std::string> out;
    for (size_t at = std::stoul(text.substr(16, 15)); at < text.size();) {
      size_t sp = text.find(' ', at);
      if (sp == std::string::npos) break;
      size_t end = sp + 1 + std::stoul(text.substr(at, sp - at));
      if (end >= text.size() || text[end] != '\n') break;
      out.push_back(text.substr(sp + 1, end - sp - 1));
      at = end + 1;
    }
    return out;
  }
  static long filesize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  // How often text occurs in the reports.
  int told(const std::string& text) const {
    int n = 0;
    const std::string all = reports();
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at++) n++;
    return n;
  }
};

// The file is the target's text made safe for a name of its own in the
// folder (made 0700), and is made 0600 with its header.
TEST_F(SpoolTest, FileIsNamedAfterItsTarget) {
  struct Row {
    const char* target;
    const char* file;
  };
  const Row rows[] = {
      {"127.0.0.1:514", "127.0.0.1:514.spool"},
      {"relp://c.example:2514", "relp:%2F%2Fc.example:2514.spool"},
      {".hidden:514", "%2Ehidden:514.spool"},
      {"a b%/c_d-e", "a%20b%25%2Fc_d-e.spool"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    tcptarget t {};
    snprintf(t.target.hostname, sizeof t.target.hostname, "%s", r.target);
    spoolopen(&t);
    ASSERT_NE(t.spool, nullptr) << reports();
    std::string path = spooldir + "/" + r.file;
    EXPECT_EQ(readfile(path), header(32));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    spoolclose(&t);
    freequeue(&t);
  }
  struct stat st {};
  ASSERT_EQ(stat(spooldir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(listdir(spooldir).size(), 4u);
  EXPECT_EQ(reports(), "");
}

// Nothing but a spool of its own is written: a link in the spool's place
// is not followed, a FIFO is not waited for, a file that is no spool is
// left as it is, and a second line for the same target (or a second
// daemon) does not share the file. The target then keeps its entries in
// memory.
TEST_F(SpoolTest, WritesIntoNothingButASpoolOfItsOwn) {
  mkdir(spooldir.c_str(), 0700);
  const std::string outside = dir.file("outside");
  writefile(outside, "precious\n");
  struct Row {
    const char* what;
    void (*make)(const std::string& path, const std::string& outside);
    const char* report;
  };
  // Each report unlike the one before it, or routing would hold it as a repeat.
  const Row rows[] = {
      {"link", [](const std::string& p, const std::string& o) { symlink(o.c_str(), p.c_str()); },
       ": no regular file"},
      {"no spool", [](const std::string& p, const std::string&) { writefile(p, "a log file\n"); },
       ": no spool of jotterd's"},
      {"fifo", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
       ": no regular file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(spoolpath().c_str());
    r.make(spoolpath(), outside);
    const bool plain = strcmp(r.what, "no spool") == 0;  // the others are no file to read
    const std::string made = plain ? readfile(spoolpath()) : "";
    size_t before = reports().size();
    logdest* d = target();
    ASSERT_EQ(d->kind, Kind::FORWTCP);
    EXPECT_EQ(d->tcp.spool, nullptr);
    EXPECT_EQ(reports().substr(before), entry(0, "jotterd: spool " + spoolpath() + r.report));
    tcpclose(d);
    d->kind = Kind::UNUSED;
    if (plain) {
      EXPECT_EQ(readfile(spoolpath()), made) << "left as it was";
    }
  }
  EXPECT_EQ(readfile(outside), "precious\n");
  unlink(spoolpath().c_str());
  logdest* first = target();
  ASSERT_NE(first->tcp.spool, nullptr);
  size_t before = reports().size();
  logdest* second = target();
  EXPECT_EQ(second->tcp.spool, nullptr);
  EXPECT_EQ(reports().substr(before),
            entry(0, "jotterd: spool " + spoolpath() + ": in use by another line or daemon"));
}

// The collector away, back, keeping up, away and back again: every entry
// reaches it once, in order, whether it waited in the spool or went from
// memory, and entries that come while a backlog larger than memory drains
// wait behind it; while the collector keeps up the spool is not written,
// and once all is acknowledged the file is back to its header.
TEST_F(SpoolTest, OrderHoldsAcrossMemoryAndSpool) {
  collector.refuse();
  collector.smallbuffers();  // the backlog drains only as fast as the test reads
  logdest* d = target();
  away(d);
  const std::string pad = " " + std::string(500, 'p');
  const std::string big = " " + std::string(900, 'p');
  for (int i = 0; i < 6000; i++) send(i, big);  // more than the connection takes
  EXPECT_EQ(spooled().size(), 6000u);
  ASSERT_GT(d->tcp.spool->unread, 0) << "more than memory holds";
  collector.relisten();
  setclock(kT0 + 1);
  for (int i = 0; i < 3; i++) pump(10);
  ASSERT_TRUE(d->tcp.ready);
  ASSERT_GT(d->tcp.spool->unread, 0) << "the backlog drains still";
  for (int i = 6000; i < 6010; i++) send(i, pad);
  ASSERT_EQ(receive(6010).size(), 6010u) << got.substr(0, 200);
  tick();
  EXPECT_EQ(filesize(spoolpath()), 32) << "all acknowledged";
  for (int i = 6010; i < 6015; i++) {
    send(i, pad);
    ASSERT_EQ(receive(static_cast<size_t>(i) + 1).size(), static_cast<size_t>(i) + 1);
  }
  EXPECT_EQ(filesize(spoolpath()), 32) << "a collector that keeps up never meets the spool";
  collector.refuse();
  away(d);
  for (int i = 6015; i < 6020; i++) send(i, pad);
  EXPECT_EQ(spooled().size(), 5u);
  collector.relisten();
  setclock(kT0 + 100);
  std::vector<std::string> msgs = receive(6020);
  ASSERT_EQ(msgs.size(), 6020u) << got.substr(0, 200);
  for (int i = 0; i < 6020; i++)
    ASSERT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(i, i < 6000 ? big : pad))) << i;
  tick();
  EXPECT_EQ(readfile(spoolpath()), header(32));
}

// A break while memory holds entries that the spool does not (the
// collector stopped reading, so they wait to be written): they go to the
// spool at once, so that a crash after the break loses none of them.
TEST_F(SpoolTest, BreakSpillsMemoryToTheSpool) {
  collector.smallbuffers();
  logdest* d = target();
  accept(d);
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string pad = " " + std::string(900, 'p');
  for (int i = 0; i < 40; i++) send(i, pad);
  for (int i = 0; i < 10; i++) pump(5);  // the collector reads nothing
  ASSERT_GT(d->tcp.queued, 0) << "the connection took everything";
  ASSERT_EQ(unspooled(&d->tcp), d->tcp.entries);
  EXPECT_EQ(filesize(spoolpath()), 32) << "no backlog yet";
  collector.closeconn();  // unread data: the connection is reset
  pump(200);
  ASSERT_EQ(d->fd, -1);
  const int64_t left = d->tcp.entries;
  std::vector<std::string> inspool = spooled();
  ASSERT_EQ(inspool.size(), static_cast<size_t>(left));
  const int first = 40 - static_cast<int>(left);
  for (size_t i = 0; i < inspool.size(); i++)
    EXPECT_EQ(sans(inspool[i]), sans(want(first + static_cast<int>(i), pad)));
  crash(d);
  forget();
  target();
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(static_cast<size_t>(left));
  ASSERT_EQ(msgs.size(), static_cast<size_t>(left)) << got.substr(0, 200);
  for (size_t i = 0; i < msgs.size(); i++)
    EXPECT_EQ(sans(msgs[i]), sans(want(first + static_cast<int>(i), pad)));
}

// A crash of the daemon with entries in the spool: the next start sends
// what the header does not say the collector has, in order, and nothing
// that it had acknowledged before the header said so.
TEST_F(SpoolTest, CrashLosesNothingSpooled) {
  collector.refuse();
  logdest* d = target();
  away(d);
  for (int i = 0; i < 10; i++) send(i);
  collector.relisten();
  setclock(kT0 + 1);
  ASSERT_EQ(receive(10).size(), 10u);
  tick();  // the acknowledgments are in the header
  collector.refuse();
  away(d);
  for (int i = 10; i < 15; i++) send(i);
  crash(d);
  forget();
  collector.relisten();
  target();
  std::vector<std::string> msgs = receive(5);
  ASSERT_EQ(msgs.size(), 5u) << got;
  for (int i = 0; i < 5; i++) EXPECT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(10 + i)));
}

// A crash while a backlog drains: the next start sends again what the
// header did not yet say the collector had, which is what the connection
// held unacknowledged and at most 64 KiB more, and loses nothing.
TEST_F(SpoolTest, CrashSendsTwiceOnlyWhatTheHeaderLagsBehind) {
  collector.refuse();
  collector.smallbuffers();  // the backlog drains only as fast as the test reads
  logdest* d = target();
  away(d);
  const std::string pad = " " + std::string(900, 'p');
  for (int i = 0; i < 6000; i++) send(i, pad);
  collector.relisten();
  setclock(kT0 + 1);
  for (int i = 0; i < 20000 && arrived.size() < 3000; i++) {
    pump(1);
    takein();
  }
  ASSERT_GE(arrived.size(), 3000u);
  const int64_t unacknowledged = inflight(&d->tcp);
  for (int i = 0; i < 20; i++) {  // the kernel delivers what it holds; the daemon looks no more
    usleep(5000);
    takein();
  }
  crash(d);
  collector.closeconn();
  got.resize(parsed);  // the connection's last frame, which it cut, is not whole
  const size_t before = arrived.size();
  auto entryof = [](const std::string& m) { return std::stoi(m.substr(m.rfind("entry ") + 6, 4)); };
  target();
  for (int i = 0; i < 20000 && (arrived.size() == before || entryof(arrived.back()) < 5999); i++) {
    pump(1);
    takein();
  }
  ASSERT_GT(arrived.size(), before);
  for (size_t i = 0; i < before; i++) ASSERT_EQ(entryof(arrived[i]), static_cast<int>(i));
  const int again = entryof(arrived[before]);
  ASSERT_LE(again, static_cast<int>(before)) << "none lost";
  for (size_t i = before; i < arrived.size(); i++)
    ASSERT_EQ(entryof(arrived[i]), again + static_cast<int>(i - before));
  ASSERT_EQ(entryof(arrived.back()), 5999);
  const int64_t twice = static_cast<int64_t>(before) - again;
  const int64_t lag = kSpoolLag / static_cast<int64_t>(record(0, pad).size()) + 1;
  EXPECT_LE(twice, unacknowledged + lag) << unacknowledged << " unacknowledged at the crash";
}

// Where a new start begins is the header's offset; one beyond the end is
// that of a file cut back to its header just before a crash: what follows
// the header then is new.
TEST_F(SpoolTest, HeaderSaysWhereSendingStarts) {
  std::string records;
  std::vector<size_t> at;
  for (int i = 0; i < 6; i++) {
    at.push_back(32 + records.size());
    records += record(i);
  }
  struct Row {
    const char* what;
    long offset;
    int first;  // the first entry sent; 6: none
  };
  const Row rows[] = {
      {"nothing acknowledged", 32, 0},
      {"three acknowledged", static_cast<long>(at[3]), 3},
      {"all acknowledged", static_cast<long>(32 + records.size()), 6},
      {"beyond the end", static_cast<long>(32 + records.size() + 4096), 0},
  };
  mkdir(spooldir.c_str(), 0700);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    writefile(spoolpath(), header(r.offset) + records);
    forget();
    logdest* d = target();
    std::vector<std::string> msgs = receive(static_cast<size_t>(6 - r.first));
    ASSERT_EQ(msgs.size(), static_cast<size_t>(6 - r.first)) << got;
    for (size_t i = 0; i < msgs.size(); i++)
      EXPECT_EQ(sans(msgs[i]), sans(want(r.first + static_cast<int>(i))));
    tick();
    EXPECT_EQ(readfile(spoolpath()), header(32));
    crash(d);
    collector.closeconn();
  }
  EXPECT_EQ(reports(), "");
}

// The torn or garbled end of a spool (a crash tore the last write, a disk
// left zeros, someone appended to it) is cut off at the load, told once
// with the bytes dropped, and never sent.
struct Damage {
  const char* name;
  std::string bytes;
  friend void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }
};
class TornSpool : public SpoolTest, public ::testing::WithParamInterface<Damage> {};
const std::string kThird =
    "68 <13>1 2023-11-14T22:13:20.000000+00:00 pc7 myprog 123 - - entry 0002";
INSTANTIATE_TEST_SUITE_P(
    SpoolTest, TornSpool,
    ::testing::Values(Damage {"CutInTheDigits", "6"}, Damage {"CutInMsg", kThird.substr(0, 30)},
                      Damage {"NoLineFeed", kThird},
                      Damage {"OtherByteForTheLineFeed", kThird + "x" + kThird + "\n"},
                      Damage {"GarbageAppended", "garbage\n"},
                      Damage {"Zeros", std::string(4096, '\0')},
                      Damage {"LenBeyondTheBound", "2100 <13>1 " + std::string(2095, 'x') + "\n"},
                      Damage {"LeadingZero", "0" + kThird + "\n"},
                      Damage {"NoPriAtMsgStart", "5 hello\n"}),
    [](const auto& info) { return info.param.name; });
TEST_P(TornSpool, EndIsCutOffWithOneReportAndNeverSent) {
  ASSERT_EQ(record(2), kThird + "\n") << "the fixture's third record";
  const std::string sound = header(32) + record(0) + record(1);
  mkdir(spooldir.c_str(), 0700);
  writefile(spoolpath(), sound + GetParam().bytes);
  collector.refuse();
  load();
  EXPECT_EQ(readfile(spoolpath()), sound);
  const std::string cut = "jotterd: spool " + spoolpath() + ": torn or garbled end cut off, " +
                          std::to_string(GetParam().bytes.size()) + " bytes dropped";
  EXPECT_EQ(told(cut), 1) << reports();
  EXPECT_EQ(told("torn"), 1) << reports();
  collector.relisten();
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(2);
  ASSERT_EQ(msgs.size(), 2u) << got;
  EXPECT_EQ(sans(msgs[0]), sans(want(0)));
  EXPECT_EQ(sans(msgs[1]), sans(want(1)));
}

// Records are checked again as they are read back: one garbled after the
// load (beyond what memory held) ends what is sent, and the rest is cut
// off with one report.
TEST_F(SpoolTest, GarbledRecordMetWhenReadingBackIsNeverSent) {
  collector.refuse();
  logdest* d = target();
  away(d);
  const std::string pad = " " + std::string(500, 'p');
  for (int i = 0; i < 600; i++) send(i, pad);
  ASSERT_LT(d->tcp.entries, 400) << "memory holds the first of them only";
  const long bad = 32 + 500 * static_cast<long>(record(0, pad).size());
  int fd = open(spoolpath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(pwrite(fd, "x", 1, bad), 1);  // record 500's first digit
  close(fd);
  collector.relisten();
  setclock(kT0 + 1);
  std::vector<std::string> msgs = receive(500);
  ASSERT_EQ(msgs.size(), 500u) << "then no more";
  for (int i = 0; i < 500; i++) ASSERT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(i, pad)));
  tick();
  const long dropped = 100 * static_cast<long>(record(0, pad).size());
  EXPECT_EQ(told("jotterd: spool " + spoolpath() + ": torn or garbled end cut off, " +
                 std::to_string(dropped) + " bytes dropped"),
            1)
      << reports();
}

// Past the bound (-Q) the newest entries are dropped and counted exactly,
// told at every tick while it goes on; what was kept goes in order. The
// bound holds the records whole: ten of them fit ten records' bytes, and
// nine fit a byte less.
class SpoolBound : public SpoolTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(SpoolTest, SpoolBound, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "ByteShort" : "Exact"; });
TEST_P(SpoolBound, DropsTheNewestAndCountsExactly) {
  const int kept = 10 - GetParam();
  spool_max = 10 * static_cast<int64_t>(record(0).size()) - GetParam();
  collector.refuse();
  logdest* d = target();
  away(d);
  for (int i = 0; i < 15; i++) send(i);
  EXPECT_EQ(spooled().size(), static_cast<size_t>(kept));
  tick();
  const std::string full = "jotterd: @@" + where() + ": spool full, ";
  EXPECT_EQ(told(full + std::to_string(15 - kept) + " entries dropped\n"), 1) << reports();
  for (int i = 0; i < 2; i++) send(15 + i);
  setclock(kT0 + 30);
  tick();
  EXPECT_EQ(told(full + "2 entries dropped\n"), 1) << reports();
  EXPECT_EQ(told(full), 2) << reports();
  collector.relisten();
  setclock(kT0 + 100);
  std::vector<std::string> msgs = receive(static_cast<size_t>(kept));
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kept)) << got;
  for (int i = 0; i < kept; i++) EXPECT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(i)));
}

// A full disk holds the spool as it holds a file: one report with the
// error, one try a second, and the entries lost meanwhile (those that
// would have had to wait behind what the spool holds unread) counted
// exactly and told when a write succeeds again. With nothing unread in the
// spool an entry keeps its place in memory instead, and while the
// collector takes entries as they come the disk does not matter.
TEST_F(SpoolTest, FullDiskHoldsTheSpoolAndCountsExactly) {
  collector.refuse();
  logdest* d = target();
  away(d);
  const std::string pad = " " + std::string(500, 'p');
  for (int i = 0; i < 300; i++) send(i, pad);
  ASSERT_GT(d->tcp.spool->unread, 0) << "more than memory holds";
  failwrites(spoolpath(), ENOSPC);
  int calls = failedcalls();
  for (int i = 300; i < 306; i++) send(i, pad);
  EXPECT_EQ(failedcalls() - calls, 1) << "one try a second";
  const std::string hold = "jotterd: spool " + spoolpath() + ": No space left on device";
  EXPECT_EQ(told(hold), 1) << reports();
  failwrites(spoolpath(), 0);
  send(306, pad);  // still within the second
  setclock(kT0 + 1);
  send(307, pad);
  EXPECT_EQ(told("jotterd: @@" + where() + ": spool resumed, 7 entries not written\n"), 1)
      << reports();
  EXPECT_EQ(spooled().size(), 301u);
  collector.relisten();
  setclock(kT0 + 2);
  std::vector<std::string> msgs = receive(301);
  ASSERT_EQ(msgs.size(), 301u) << got.substr(0, 200);
  for (int i = 0; i < 301; i++)
    ASSERT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(i < 300 ? i : 307, pad)));

  collector.refuse();
  away(d);
  failwrites(spoolpath(), ENOSPC);
  for (int i = 308; i < 311; i++) send(i);
  EXPECT_EQ(told(hold), 2) << reports();
  EXPECT_EQ(unspooled(&d->tcp), 3) << "memory keeps them";
  collector.relisten();
  setclock(kT0 + 100);
  msgs = receive(304);
  ASSERT_EQ(msgs.size(), 304u) << got.substr(0, 200);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(sans(msgs[301 + static_cast<size_t>(i)]), sans(want(308 + i)));

  calls = failedcalls();
  for (int i = 311; i < 320; i++) send(i);
  EXPECT_EQ(receive(313).size(), 313u) << got.substr(0, 200);
  EXPECT_EQ(failedcalls(), calls) << "memory served the collector that keeps up";
  tick();
  EXPECT_EQ(told("not written"), 1) << reports();
}

// The stop writes what memory holds that the spool does not into the
// spool, and tells how many entries the spool keeps for the next start.
TEST_F(SpoolTest, StopKeepsWhatMemoryHolds) {
  collector.smallbuffers();
  logdest* d = target();
  accept(d);
  int small = 4096;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string pad = " " + std::string(900, 'p');
  for (int i = 0; i < 40; i++) send(i, pad);
  tcpdrain(0);
  ASSERT_GT(d->tcp.queued, 0) << "the connection took everything";
  const int64_t kept = d->tcp.entries;
  tcpreportunsent();
  std::vector<std::string> inspool = spooled();
  ASSERT_EQ(inspool.size(), static_cast<size_t>(kept));
  for (size_t i = 0; i < inspool.size(); i++)
    EXPECT_EQ(sans(inspool[i]), sans(want(40 - static_cast<int>(kept) + static_cast<int>(i), pad)));
  EXPECT_EQ(
      told("jotterd: @@" + where() + ": " + std::to_string(kept) + " entries kept in the spool\n"),
      1)
      << reports();
  EXPECT_EQ(told("not sent"), 0) << reports();

  // A full disk at the stop: what memory kept in the spool's place is
  // not sent, and so told.
  collector.refuse();
  away(d);
  failwrites(spoolpath(), ENOSPC);
  for (int i = 40; i < 43; i++) send(i);
  tcpreportunsent();
  EXPECT_EQ(told("jotterd: @@" + where() + ": 3 entries not sent, 0 dropped\n"), 1) << reports();
}

// A reload keeps a collector's spool with its record: the same file, its
// entries, and the order of those that come after.
TEST_F(SpoolTest, ReloadKeepsTheSpool) {
  collector.refuse();
  load();
  logdest* d = loaded();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->tcp.spool, nullptr);
  away(d);
  for (int i = 0; i < 5; i++) send(i);
  const tcpspool* before = d->tcp.spool;
  const int fd = before->fd;
  load();
  d = loaded();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->tcp.spool, before);
  EXPECT_EQ(d->tcp.spool->fd, fd);
  EXPECT_EQ(d->tcp.spool->records, 5);
  for (int i = 5; i < 10; i++) send(i);
  collector.relisten();
  setclock(kT0 + 100);
  std::vector<std::string> msgs = receive(10);
  ASSERT_EQ(msgs.size(), 10u) << got;
  for (int i = 0; i < 10; i++) EXPECT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(i)));
  EXPECT_EQ(told("kept"), 0) << reports();
}

// A reload that drops a collector keeps its entries in its spool, which
// stays in the folder; every load tells it, with what it keeps, until a
// line names its target again. A spool with nothing in it is not told.
TEST_F(SpoolTest, SpoolThatNoLineNamesIsToldAtEachLoad) {
  mkdir(spooldir.c_str(), 0700);
  writefile(spooldir + "/empty:514.spool", header(32));
  collector.refuse();
  load();
  away(loaded());
  for (int i = 0; i < 3; i++) send(i);
  load(false);
  const std::string kept = "jotterd: @@" + where() + ": 3 entries kept in the spool\n";
  const std::string stale = "jotterd: spool " + spoolpath() + ": 3 entries (" +
                            std::to_string(3 * record(0).size()) +
                            " bytes) kept; no line names its target\n";
  EXPECT_EQ(told(kept), 1) << reports();
  EXPECT_EQ(told(stale), 1) << reports();
  EXPECT_LT(reports().find(kept), reports().find(stale));
  load(false);
  EXPECT_EQ(told(stale), 2) << reports();
  EXPECT_EQ(told("empty"), 0) << reports();
  EXPECT_EQ(spooled().size(), 3u);
  load();
  EXPECT_EQ(told(stale), 2) << "a line names it again";
  collector.relisten();
  setclock(kT0 + 100);
  std::vector<std::string> msgs = receive(3);
  ASSERT_EQ(msgs.size(), 3u) << got;
  for (int i = 0; i < 3; i++) EXPECT_EQ(sans(msgs[static_cast<size_t>(i)]), sans(want(i)));
}

}  // namespace
