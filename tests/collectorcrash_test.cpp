// collectorcrash_test.cpp -- collectors that crash: a real one (Debian's
// rsyslog, collector.h) is killed with SIGKILL five times while a
// steady stream of local entries goes through jotterd to it, and started
// again at once each time. Over RELP every entry is filed, in order, the
// duplicates bounded by the window and told; over plain TCP what the
// daemon's socket held goes again, and what is missing is told as
// possibly lost, never lost silently.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Collector;
using e2e::Millis;

constexpr int kEntries = 20000;
constexpr int kKills = 5;
constexpr auto kPace = std::chrono::microseconds(200);  // 5,000 entries a second
constexpr int kRunUp = 300;  // entries sent on a working connection before a kill
// One kill comes to a collector that hangs first (reads nothing) for
// kHang entries: its host's buffer fills, then the daemon's socket.
constexpr size_t kHangKill = 2;
constexpr int kHang = 1500;
constexpr int kWindow = 128;  // RELP commands outstanding at most

std::string entrytext(int n) {
  char text[16];
  snprintf(text, sizeof text, "n %05d", n);
  return text;
}

// The last bytes of a file: enough to find what was filed last.
std::string tailof(const std::string& path, off_t size = 64 * 1024) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  off_t end = lseek(fd, 0, SEEK_END);
  off_t from = end > size ? end - size : 0;
  text.resize(static_cast<size_t>(end - from));
  ssize_t n = pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fd);
  return text;
}

// A run: the kill points, the numbers of the entries in the order the
// collector filed them, and what the daemon reported after each kill (in
// told[k], from just before the stream leads up to kill k until just
// before it leads up to the next one, the stop's reports with the last).
struct CrashRun {
  std::vector<int> at;
  std::vector<int> filed;
  std::vector<std::string> told;
};

// Waits, when it must, so that a moment ahead from now falls in the first
// half of a second of the clock. The daemon's back-off counts whole
// seconds: a collector killed late in a second would be tried again a
// moment later, before it has started again, and the back-off would grow
// one step more than the test means.
void earlyinsecond(std::chrono::microseconds ahead) {
  auto at = std::chrono::system_clock::now() + ahead;
  auto into = at.time_since_epoch() % std::chrono::seconds(1);
  if (into > Millis(500)) std::this_thread::sleep_for(std::chrono::seconds(1) - into + Millis(20));
}

// The kill points: entry numbers spread over the stream, the same on every
// run. Kill k falls on a connection that has taken the run-up's entries.
std::vector<int> killpoints() {
  std::vector<int> at;
  uint32_t seed = 20231114;
  for (int k = 0; k < kKills; k++) {
    seed = seed * 1103515245u + 12345u;
    at.push_back(2000 + k * 3500 + static_cast<int>((seed >> 8) % 1000));
  }
  return at;
}

// The entries that kill k answers for: from the start of its run-up to the
// start of the next one. Before a run-up starts, every entry sent until
// then has been filed or lost: each kill's losses are its own.
int segmentfrom(const std::vector<int>& at, size_t k) {
  if (k >= at.size()) return kEntries;
  return at[k] - kRunUp - (k == kHangKill ? kHang : 0);
}

class CollectorCrashE2E : public e2e::CollectorE2E {
 protected:
  // The collector's host takes little into a connection that is not read
  // (its receive buffers are small), so that a hang fills the daemon's
  // socket soon.
  void SetUp() override {
    e2e::CollectorE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out;
    ASSERT_TRUE(
        e2e::runprogram({"sysctl", "-w", "net.ipv4.tcp_rmem=4096 16384 16384"}, &peer, &out))
        << out;
  }
  // Entries 0 .. kEntries-1 go at kPace through the daemon to a collector
  // at action (what follows "@@"); at each kill point the collector is
  // killed and started again at once (at kill kHangKill after it has hung
  // for kHang entries). Before each run-up the stream waits until the
  // collector has filed the last entry sent (the daemon is back in touch,
  // and all before it is settled), a tick makes the daemon tell its counts
  // of the kill before, and the stream goes on when the kill will fall
  // early in a second.
  void crashrun(Collector::Input input, const std::string& action, CrashRun* run) {
    Collector rs(dir(), &peer, input);
    ASSERT_TRUE(rs.start()) << rs.output();
    ASSERT_TRUE(
        writefile(e2e::kConfigName, "*.*\t@@" + action + "\nsyslog.*\t" + path("reports") + "\n"));
    ASSERT_TRUE(jd.start(e2e::stdargs()));
    ASSERT_TRUE(jd.waitready());
    run->at = killpoints();
    size_t told = 0;  // the reports told so far, in bytes
    Clock::time_point t0 = Clock::now();
    int base = 0;
    size_t k = 0;
    for (int i = 0; i < kEntries; i++) {
      if (k < run->at.size() && i == segmentfrom(run->at, k)) {
        const std::string last = "|" + entrytext(i - 1) + "\n";
        ASSERT_TRUE(e2e::waituntil(
            [&] { return tailof(rs.filedpath()).find(last) != std::string::npos; }, Millis(60000)))
            << "entry " << i - 1 << " not filed after kill " << k << "\n"
            << rs.output() << jd.report();
        jd.signal(SIGALRM);
        std::this_thread::sleep_for(Millis(200));  // the tick runs before the mark is read
        const std::string mark = "jotterd-test: before kill " + std::to_string(k) + "\n";
        ASSERT_TRUE(jd.sendlocal("<46>" + mark));
        ASSERT_TRUE(e2e::waitfiletext(path("reports"), mark));
        std::string reports = readfile("reports");
        ASSERT_GE(reports.size(), told);
        if (k > 0) run->told.push_back(reports.substr(told));
        told = reports.size();
        earlyinsecond((run->at[k] - i) * kPace);
        t0 = Clock::now();
        base = i;
      }
      if (k == kHangKill && i == run->at[k] - kHang) {
        ASSERT_TRUE(rs.hang());
      }
      if (k < run->at.size() && i == run->at[k]) {
        ASSERT_TRUE(rs.kill());
        ASSERT_TRUE(rs.launch());
        k++;
      }
      std::this_thread::sleep_until(t0 + (i - base) * kPace);
      ASSERT_TRUE(jd.sendlocal("<13>myprog[123]: " + entrytext(i)));
    }
    // The last entry: filed after all the others that reach the collector.
    ASSERT_TRUE(jd.sendlocal("<13>endmark: all sent"));
    ASSERT_TRUE(rs.waitfiled("endmark", 1, Millis(90000))) << rs.output() << jd.report();
    EXPECT_EQ(jd.stop(), 0);  // the counts not yet told are told at the stop
    std::string reports = readfile("reports");
    ASSERT_GE(reports.size(), told);
    run->told.push_back(reports.substr(told));
    const std::string head = "gate|myprog|123|user|notice|n ";
    for (const std::string& l : rs.filed("myprog")) {
      ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
      run->filed.push_back(atoi(l.c_str() + head.size()));
    }
  }
};

// How the filing went: how often each entry was filed, and the first entry
// whose first filing came after a later entry's (-1: none).
struct Tally {
  std::vector<int> times = std::vector<int>(kEntries, 0);
  int disorder = -1;
  int missing(int from, int to) const {
    int n = 0;
    for (int i = from; i < to; i++) n += times[static_cast<size_t>(i)] == 0 ? 1 : 0;
    return n;
  }
  int duplicates(int from, int to) const {
    int n = 0;
    for (int i = from; i < to; i++)
      n += times[static_cast<size_t>(i)] > 1 ? times[static_cast<size_t>(i)] - 1 : 0;
    return n;
  }
};

Tally tally(const std::vector<int>& filed) {
  Tally t;
  int last = -1;
  for (int n : filed) {
    if (n < 0 || n >= kEntries) continue;  // the prefix check has seen to it
    if (t.times[static_cast<size_t>(n)]++ > 0) continue;
    if (n < last && t.disorder < 0) t.disorder = n;
    last = n;
  }
  return t;
}

// Plain TCP: what the collector's host had acknowledged and the collector
// had not stored is gone with it; at each kill the daemon tells at least
// as many entries possibly lost as are missing from before it. What the
// daemon's socket still held (much, when the collector hung before it was
// killed), and what came while the collector was down, goes again: no
// entry sent after a kill is missing.
TEST_F(CollectorCrashE2E, PlainTcpTellsWhatACrashMayHaveLostAndSendsTheRestAgain) {
  REQUIRE_COLLECTOR();
  const std::string target = "collector:" + std::to_string(e2e::kCollectorPort);
  CrashRun run;
  crashrun(Collector::kTcp, target, &run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.told.size(), static_cast<size_t>(kKills));
  Tally t = tally(run.filed);
  EXPECT_EQ(t.disorder, -1) << "filed out of order";
  EXPECT_EQ(t.missing(0, segmentfrom(run.at, 0)), 0) << "lost before the first kill";
  for (size_t k = 0; k < run.at.size(); k++) {
    SCOPED_TRACE("kill " + std::to_string(k) + " at entry " + std::to_string(run.at[k]));
    int missing = t.missing(segmentfrom(run.at, k), run.at[k]);
    long lost = e2e::reportedcount(run.told[k], target, "", "possibly lost");
    long resent = e2e::reportedcount(run.told[k], target, "connection lost, ", "sent again");
    printf("kill %zu at %d: %d missing, %ld possibly lost, %ld sent again, %d duplicates\n", k,
           run.at[k], missing, lost, resent,
           t.duplicates(segmentfrom(run.at, k), segmentfrom(run.at, k + 1)));
    EXPECT_GE(lost, missing) << run.told[k];
    EXPECT_EQ(t.missing(run.at[k], segmentfrom(run.at, k + 1)), 0)
        << "entries sent after the kill are lost";
    if (k == kHangKill) {
      EXPECT_GT(resent, 0) << "the socket of a hung collector held nothing";
    }
  }
}

// RELP: an entry leaves the daemon only once the collector has answered
// for it, so every entry is filed, the first filings in order; what a kill
// cut off without its answer goes again, so the collector may file an
// entry twice, at most a window's worth at each kill, and the daemon tells
// at least as many possibly duplicated.
TEST_F(CollectorCrashE2E, RelpFilesEveryEntryAcrossCrashes) {
  REQUIRE_RELP_COLLECTOR();
  const std::string target = "relp://collector:" + std::to_string(e2e::kRelpPort);
  CrashRun run;
  crashrun(Collector::kRelp, target, &run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.told.size(), static_cast<size_t>(kKills));
  Tally t = tally(run.filed);
  EXPECT_EQ(t.missing(0, kEntries), 0);
  EXPECT_EQ(t.disorder, -1) << "filed out of order";
  EXPECT_EQ(t.duplicates(0, segmentfrom(run.at, 0)), 0) << "filed twice before the first kill";
  for (size_t k = 0; k < run.at.size(); k++) {
    SCOPED_TRACE("kill " + std::to_string(k) + " at entry " + std::to_string(run.at[k]));
    int twice = t.duplicates(segmentfrom(run.at, k), segmentfrom(run.at, k + 1));
    long told = e2e::reportedcount(run.told[k], target, "", "possibly duplicated");
    printf("kill %zu at %d: %d duplicates, %ld possibly duplicated\n", k, run.at[k], twice, told);
    EXPECT_LE(twice, kWindow);
    EXPECT_GE(told, twice) << run.told[k];
  }
}

}  // namespace
