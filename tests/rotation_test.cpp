// rotation_test.cpp -- jotterd end to end: a FILE destination held near -s
// by numbered generations (-n), every entry in exactly one file over many
// rotations, a file that another program rotates (renamed, made anew, the
// daemon told by SIGHUP) while entries flow, and a log directory that turns
// read-only.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Texts = std::vector<std::string>;        // the message texts of one file
using Listing = std::map<std::string, Texts>;  // file name -> its texts

constexpr const char* kRestart = "jotterd: restart";  // the first entry of every load
constexpr size_t kStampLen = 19;

// The texts of the file entries in content, each "<stamp> <text>\n"; a
// line of another layout is kept whole behind a "?" so that it shows.
Texts entrytexts(const std::string& content) {
  Texts texts;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    bool stamped =
        line.size() > kStampLen && line[kStampLen] == ' ' && line[4] == '-' && line[13] == '.';
    texts.push_back(stamped ? line.substr(kStampLen + 1) : "?" + line);
    at = end + 1;
  }
  return texts;
}

Listing listlogs(const std::string& dir) {
  Listing out;
  for (const std::string& name : listdir(dir))
    out[name] = entrytexts(e2e::readfile(dir + "/" + name));
  return out;
}

std::string entry(int i) {
  char text[32];
  snprintf(text, sizeof text, "entry %03d", i);
  return text;
}

// What the files must hold after texts were logged in order: each entry
// goes to the live file, and the one that takes it above sizelog stays
// there as the file becomes generation 0; numlogs + 1 generations stay.
Listing model(const Texts& texts, int sizelog, int numlogs) {
  std::vector<Texts> generations;  // newest first
  Texts live;
  size_t size = 0;
  for (const std::string& t : texts) {
    live.push_back(t);
    size += kStampLen + 1 + t.size() + 1;
    if (static_cast<long>(size) > sizelog) {
      generations.insert(generations.begin(), live);
      live.clear();
      size = 0;
    }
  }
  size_t kept = static_cast<size_t>(std::max(numlogs, 0)) + 1;
  if (generations.size() > kept) generations.resize(kept);
  Listing out {{"app.log", live}};
  for (size_t g = 0; g < generations.size(); g++)
    out["app.log." + std::to_string(g)] = generations[g];
  return out;
}

std::string show(const Listing& l) {
  std::string s;
  for (const auto& [name, texts] : l) {
    s += name + ":";
    for (const std::string& t : texts) s += " [" + t + "]";
    s += "\n";
  }
  return s;
}

class RotationE2E : public e2e::SandboxTest {
 protected:
  // A configuration of the given lines, and the logs directory.
  void configure(const std::string& lines) {
    ASSERT_EQ(mkdir(path("logs").c_str(), 0755), 0);
    ASSERT_TRUE(writefile(e2e::kConfigName, lines));
  }
  std::string logpath() const { return path("logs/app.log"); }
};

// ==== Generations over many rotations ======================================

struct FlowCase {
  const char* what;
  int sizelog;
  int numlogs;  // -1: no -n, the default 9
  int entries;
};

const FlowCase kFlows[] = {
    {"default -n keeps .0 to .9", 300, -1, 200},
    {"every entry kept over 75 rotations", 100, 120, 300},
    {"limit met exactly does not rotate", 97, 40, 60},
    {"-n 0 keeps one generation", 100, 0, 40},
    {"-s 0 rotates after every entry", 0, 40, 30},
};

TEST_F(RotationE2E, EveryEntryLandsInExactlyOneFile) {
  configure("*.*\t" + logpath() + "\n");
  for (const FlowCase& row : kFlows) {
    SCOPED_TRACE(row.what);
    e2e::Daemon d(dir(), "flow");
    std::vector<std::string> args = e2e::stdargs({"-s", std::to_string(row.sizelog)});
    if (row.numlogs >= 0) {
      args.push_back("-n");
      args.push_back(std::to_string(row.numlogs));
    }
    std::filesystem::remove_all(path("logs"));
    ASSERT_EQ(mkdir(path("logs").c_str(), 0755), 0);
    ASSERT_TRUE(d.start(args));
    ASSERT_TRUE(d.waitready()) << d.report();

    Texts texts {kRestart};
    for (int i = 0; i < row.entries; i++) {
      ASSERT_TRUE(d.sendlocal("<13>" + entry(i)));
      texts.push_back(entry(i));
    }
    Listing want = model(texts, row.sizelog, row.numlogs < 0 ? 9 : row.numlogs);
    if (row.numlogs < 0) {
      ASSERT_EQ(want.size(), 11u) << "the row must fill every default generation";
    }
    ASSERT_GE(want.size(), 2u) << "the row must rotate";
    Listing got;
    e2e::waituntil([&] { return (got = listlogs(path("logs"))) == want; });
    EXPECT_EQ(show(got), show(want));
    EXPECT_EQ(d.stop(), 0) << d.report();
  }
}

// ==== Rotated by another program ===========================================

// logrotate's way under the unit, which turns the daemon's own rotation
// off: the live file is renamed while a program goes on logging, a new
// one is made (mode 0640, as logrotate's "create 0640 root adm" makes it)
// and the daemon is told with SIGHUP while entries still arrive. What the
// daemon read before the reload is in the renamed file, the rest in the
// new one: each entry exactly once, in order, cut at one place, and the
// new file is the one that was made for the daemon.
TEST_F(RotationE2E, RenamedAndMadeAnewWithAHangUpKeepsEveryEntryOnce) {
  configure("*.*\t" + logpath() + "\n");
  ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "2147483647"})));
  ASSERT_TRUE(jd.waitready()) << jd.report();
  constexpr int kEntries = 2000;
  constexpr int kRenameAt = 600;   // these are in the file before the rename
  constexpr int kHangUpAt = 1200;  // these were sent before the hang-up
  const std::string moved = logpath() + ".1";
  int i = 0;
  for (; i < kRenameAt; i++) ASSERT_TRUE(jd.sendlocal("<13>" + entry(i)));
  ASSERT_TRUE(e2e::waitfiletext(logpath(), entry(kRenameAt - 1) + "\n"));
  ASSERT_EQ(rename(logpath().c_str(), moved.c_str()), 0);
  for (; i < kHangUpAt; i++) ASSERT_TRUE(jd.sendlocal("<13>" + entry(i)));
  int fd = open(logpath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0640), 0);
  struct stat made {};
  ASSERT_EQ(fstat(fd, &made), 0);
  close(fd);
  jd.signal(SIGHUP);
  for (; i < kEntries; i++) ASSERT_TRUE(jd.sendlocal("<13>" + entry(i)));

  Listing got;
  auto all = [&] {
    got = listlogs(path("logs"));
    return got["app.log"].size() + got["app.log.1"].size() == kEntries + 2;
  };
  e2e::waituntil(all);
  ASSERT_EQ(got.size(), 2u) << show(got);
  const Texts& old = got["app.log.1"];
  ASSERT_GE(old.size(), static_cast<size_t>(kRenameAt + 1)) << show(got);
  const int cut = static_cast<int>(old.size()) - 1;  // the first entry of the new file
  Texts wantold {kRestart};
  Texts wantnew {kRestart};
  for (int k = 0; k < kEntries; k++) (k < cut ? wantold : wantnew).push_back(entry(k));
  EXPECT_EQ(show(got), show({{"app.log.1", wantold}, {"app.log", wantnew}}));
  EXPECT_LT(cut, kEntries) << "the new file receives the entries after the reload";
  struct stat now {};
  ASSERT_EQ(stat(logpath().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, made.st_ino) << "the daemon writes into the file made for it";
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(jd.stop(), 0) << jd.report();
}

// ==== A directory that becomes unwritable ==================================

// Holds dir bind-mounted onto itself read-only (this test's private mount
// namespace, shared with its daemon) until destruction.
class ReadOnly {
 public:
  explicit ReadOnly(std::string dir) : dir_(std::move(dir)) {
    if (mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind: ") + strerror(errno);
      return;
    }
    mounted_ = true;
    if (mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      error_ = std::string("remount ro: ") + strerror(errno);
  }
  ~ReadOnly() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// The entry that crosses the limit is still written (the open descriptor
// is not affected), the rotation then cannot move or reopen anything: the
// destination turns UNUSED with one report of its path and takes nothing
// more, while the console takes the report and every entry.
TEST_F(RotationE2E, ReadOnlyDirectoryTurnsDestinationUnusedWithOneReport) {
  configure("*.*\t" + logpath() + "\n*.*\t/CON\n");
  ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "200"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(e2e::waitfiletext(logpath(), kRestart));
  ReadOnly ro(path("logs"));
  ASSERT_EQ(ro.error(), "");

  constexpr int kEntries = 30;  // the limit is crossed by entry 005
  for (int i = 0; i < kEntries; i++) ASSERT_TRUE(jd.sendlocal("<13>" + entry(i)));
  ASSERT_TRUE(jd.waitconsole(entry(kEntries - 1) + "\r\n"));

  const std::string report = "jotterd: " + logpath() + ": Read-only file system";
  auto entries = e2e::ttyentries(jd.console());
  ASSERT_TRUE(entries.has_value()) << jd.console();
  Texts console;
  for (const e2e::Entry& e : *entries) console.push_back(e.text);
  // The report is routed from inside the failed write, before the entry
  // that crossed the limit reaches the console.
  Texts want {kRestart};
  for (int i = 0; i < kEntries; i++) {
    if (i == 5) want.push_back(report);
    want.push_back(entry(i));
  }
  EXPECT_EQ(console, want);
  Texts kept {kRestart};
  for (int i = 0; i <= 5; i++) kept.push_back(entry(i));
  EXPECT_EQ(show(listlogs(path("logs"))), show({{"app.log", kept}}));
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
