// spool_test.cpp -- jotterd with a spool (-S) in front of a real collector
// (collector.h) that is away: what the daemon accepted survives its stop,
// its crash and a reload, and reaches the collector once it is there, in
// order and once; a torn entry is cut off with one report; the spool's
// bound and a full disk (a small tmpfs of the test's own as the folder)
// drop what they must, counted exactly.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "collector.h"
#include "harness.h"

namespace {

using e2e::Collector;
using e2e::Millis;

constexpr int kEntries = 5000;
const std::string kTarget = "@@collector:" + std::to_string(e2e::kCollectorPort);

class SpoolE2E : public e2e::CollectorE2E {
 protected:
  void TearDown() override {
    if (!tmpfs.empty()) umount2(tmpfs.c_str(), MNT_DETACH);
    e2e::CollectorE2E::TearDown();
  }
  std::string spooldir() const { return path("spool"); }
  // The spool's name: the target as written after "@@", its "/" made safe.
  std::string spoolfile() const {
    std::string name;
    for (char c : target.substr(2)) name += c == '/' ? std::string("%2F") : std::string(1, c);
    return spooldir() + "/" + name + ".spool";
  }
  // The collector's line, the reports' file and a marker's.
  bool configure() {
    return writefile(e2e::kConfigName, "user.*\t" + target + "\nsyslog.*\t" + path("reports") +
                                           "\nlocal0.*\t" + path("marker") + "\n");
  }
  std::vector<std::string> args(std::initializer_list<std::string> more = {}) const {
    std::vector<std::string> a = e2e::stdargs({"-S", spooldir()});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string text(int i, const std::string& pad) { return local(i, pad); }
  // Entries from to to, then a marker that is filed once all before it
  // have been routed.
  void sendrange(e2e::Daemon& d, int from, int to, const std::string& pad = "") {
    for (int i = from; i < to; i++)
      ASSERT_TRUE(d.sendlocal("<13>Dec 18 21:30:00 myprog[123]: " + text(i, pad)));
    const std::string mark = "routed " + std::to_string(to);
    ASSERT_TRUE(d.sendlocal("<134>" + mark));
    ASSERT_TRUE(e2e::waitfiletext(path("marker"), mark + "\n", Millis(60000)));
  }
  // What the collector filed of ours is exactly the entries of want, in
  // that order.
  void filedexactly(const Collector& rs, const std::vector<int>& want,
                    const std::string& pad = "") {
    ASSERT_TRUE(rs.waitfiled("myprog", want.size())) << rs.output();
    usleep(300000);  // and nothing more, nothing twice
    std::vector<std::string> got = rs.filed("myprog");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
      ASSERT_EQ(got[i], "gate|myprog|123|user|notice|" + text(want[i], pad)) << i;
  }
  static std::vector<int> upto(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(i);
    return v;
  }
  // How often text occurs in the reports.
  int told(const std::string& what) const {
    int n = 0;
    const std::string all = readfile("reports");
    for (size_t at = 0; (at = all.find(what, at)) != std::string::npos; at++) n++;
    return n;
  }
  // The sum of N over the reports "jotterd: TARGET: BEFORE N AFTER".
  long counted(const std::string& before, const std::string& after) const {
    long sum = 0;
    const std::string all = readfile("reports");
    const std::string head = "jotterd: " + target + ": " + before;
    for (size_t at = 0; (at = all.find(head, at)) != std::string::npos; at++) {
      size_t n = at + head.size();
      size_t end = all.find_first_not_of("0123456789", n);
      if (end != n && all.compare(end, after.size(), after) == 0)
        sum += std::stol(all.substr(n, end - n));
    }
    return sum;
  }
  // The bytes of one record of the spool (all of the test's are alike).
  long recordsize() const {
    std::string s = e2e::readfile(spoolfile());
    size_t sp = s.find(' ', 32);
    if (s.size() < 32 || sp == std::string::npos) return -1;
    return static_cast<long>(sp - 32 + 1 + std::stoul(s.substr(32, sp - 32)) + 1);
  }

  std::string tmpfs;             // a file system of the test's mounted here, if any
  std::string target = kTarget;  // the collector's line
};

// The collector away: 5,000 local entries, the daemon stopped (SIGTERM,
// which tells what the spool keeps) or killed (SIGKILL, which tells
// nothing) and started again, then the collector started: every entry is
// filed once, in order, over plain TCP and over RELP, where an entry leaves
// the spool only at its answer.
class SpoolRestart : public SpoolE2E,
                     public ::testing::WithParamInterface<std::tuple<int, Collector::Input>> {};
INSTANTIATE_TEST_SUITE_P(SpoolE2E, SpoolRestart,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGKILL),
                                            ::testing::Values(Collector::kTcp, Collector::kRelp)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == SIGTERM ? "Term"
                                                                                 : "Kill") +
                                  (std::get<1>(info.param) == Collector::kRelp ? "Relp" : "");
                         });
TEST_P(SpoolRestart, NothingLostWhileTheCollectorIsAway) {
  const auto [sig, input] = GetParam();
  if (input == Collector::kRelp) {
    REQUIRE_RELP_COLLECTOR();
    target = "@@relp://collector:" + std::to_string(e2e::kRelpPort);
  } else {
    REQUIRE_COLLECTOR();
  }
  ASSERT_TRUE(configure());
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready());
  sendrange(jd, 0, kEntries);
  if (sig == SIGTERM) {
    EXPECT_EQ(jd.stop(), 0);
    EXPECT_EQ(told("jotterd: " + target + ": 5000 entries kept in the spool\n"), 1)
        << readfile("reports");
  } else {
    jd.kill();
    EXPECT_EQ(jd.waitexit(), e2e::killedby(SIGKILL));
  }
  EXPECT_EQ(told("not sent"), 0) << readfile("reports");
  e2e::Daemon again(dir(), "again");
  ASSERT_TRUE(again.start(args()));
  ASSERT_TRUE(again.waitready());
  Collector rs(dir(), &peer, input);
  ASSERT_TRUE(rs.start()) << rs.output();
  filedexactly(rs, upto(kEntries));
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(told("torn"), 0) << readfile("reports");
  EXPECT_EQ(told("possibly duplicated"), 0) << readfile("reports");
}

// The spool's last entry torn while the daemon is down (a crash in the
// middle of its write): the next start cuts it off with one report and
// sends the rest.
TEST_F(SpoolE2E, TornLastEntryIsCutOffAndTheRestSent) {
  REQUIRE_COLLECTOR();
  ASSERT_TRUE(configure());
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready());
  sendrange(jd, 0, kEntries);
  jd.kill();
  const long record = recordsize();
  ASSERT_GT(record, 20);
  struct stat st {};
  ASSERT_EQ(stat(spoolfile().c_str(), &st), 0);
  ASSERT_EQ(truncate(spoolfile().c_str(), st.st_size - 20), 0);
  e2e::Daemon again(dir(), "again");
  ASSERT_TRUE(again.start(args()));
  ASSERT_TRUE(again.waitready());
  const std::string cut = "jotterd: spool " + spoolfile() + ": torn or garbled end cut off, " +
                          std::to_string(record - 20) + " bytes dropped\n";
  EXPECT_TRUE(e2e::waitfiletext(path("reports"), cut)) << readfile("reports");
  Collector rs(dir(), &peer);
  ASSERT_TRUE(rs.start()) << rs.output();
  filedexactly(rs, upto(kEntries - 1));
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(told("torn"), 1) << readfile("reports");
}

// A small bound (-Q 64: 64 KiB) while the collector is away: what fits is
// kept and sent in order, the rest dropped, and the count told exactly.
TEST_F(SpoolE2E, BoundKeepsTheOldestAndCountsTheRest) {
  REQUIRE_COLLECTOR();
  ASSERT_TRUE(configure());
  ASSERT_TRUE(jd.start(args({"-Q", "64"})));
  ASSERT_TRUE(jd.waitready());
  sendrange(jd, 0, kEntries);
  const long record = recordsize();
  ASSERT_GT(record, 0);
  const int kept = static_cast<int>(64 * 1024 / record);
  jd.signal(SIGALRM);  // a tick
  const std::string full = "jotterd: " + kTarget + ": spool full, " +
                           std::to_string(kEntries - kept) + " entries dropped\n";
  EXPECT_TRUE(e2e::waitfiletext(path("reports"), full)) << readfile("reports");
  Collector rs(dir(), &peer);
  ASSERT_TRUE(rs.start()) << rs.output();
  filedexactly(rs, upto(kept));
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(counted("spool full, ", " entries dropped\n"), kEntries - kept) << readfile("reports");
}

// A full disk (the spool's folder a tmpfs of 256 KiB): the spool is held,
// one report, and every entry is either kept, in order, or counted as not
// written; the next start sends what was kept.
TEST_F(SpoolE2E, FullDiskCountsWhatItCouldNotKeep) {
  REQUIRE_COLLECTOR();
  ASSERT_EQ(mkdir(spooldir().c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", spooldir().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
      << strerror(errno);
  tmpfs = spooldir();
  ASSERT_TRUE(configure());
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready());
  const std::string pad = " " + std::string(150, 'f');
  sendrange(jd, 0, kEntries, pad);
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(told("jotterd: spool " + spoolfile() + ": No space left on device\n"), 1)
      << readfile("reports");
  const long kept = counted("", " entries kept in the spool\n");
  const long lost = counted("spool resumed, ", " entries not written\n") +
                    counted("", " entries not written to the spool\n");
  EXPECT_GT(lost, 0) << readfile("reports");
  EXPECT_EQ(kept + lost, kEntries) << readfile("reports");
  e2e::Daemon again(dir(), "again");
  ASSERT_TRUE(again.start(args()));
  ASSERT_TRUE(again.waitready());
  Collector rs(dir(), &peer);
  ASSERT_TRUE(rs.start()) << rs.output();
  ASSERT_TRUE(rs.waitfiled("myprog", static_cast<size_t>(kept))) << rs.output();
  usleep(300000);
  std::vector<std::string> got = rs.filed("myprog");
  ASSERT_EQ(got.size(), static_cast<size_t>(kept));
  // In order: the first entries whole, and later ones that a try a second
  // found room for.
  int last = -1;
  for (const std::string& l : got) {
    size_t at = l.rfind("|text ");
    ASSERT_NE(at, std::string::npos) << l;
    int n = atoi(l.c_str() + at + 6);
    ASSERT_GT(n, last) << l;
    ASSERT_EQ(l, "gate|myprog|123|user|notice|" + text(n, pad));
    last = n;
  }
  EXPECT_EQ(again.stop(), 0);
}

// A reload while the collector is away keeps the collector's queue and
// spool: what came before it and after it is filed once, in order.
TEST_F(SpoolE2E, ReloadKeepsQueueAndSpool) {
  REQUIRE_COLLECTOR();
  ASSERT_TRUE(configure());
  ASSERT_TRUE(jd.start(args()));
  ASSERT_TRUE(jd.waitready());
  sendrange(jd, 0, 100);
  jd.signal(SIGHUP);
  ASSERT_TRUE(e2e::waituntil([&] { return told("jotterd: restart") >= 2; }));
  sendrange(jd, 100, 200);
  Collector rs(dir(), &peer);
  ASSERT_TRUE(rs.start()) << rs.output();
  filedexactly(rs, upto(200));
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(told("kept"), 0) << readfile("reports");
  EXPECT_EQ(told("not sent"), 0) << readfile("reports");
}

}  // namespace
