// rotation_test.cpp -- rotatelog on real files: how generations shift for
// each num_logs, names formed from the longest path a record holds, the
// live file that cannot be renamed or reopened, rotation as the writer
// drives it, entry by entry, and the largest size_log, which never rotates.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Files = std::map<std::string, std::string>;  // name in the directory -> content

constexpr const char* kStamp0 = "2023-11-14 22.13.20";  // kT0 as the stamp shows it

std::string dirname(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Every entry of dir with its content (subdirectories as "<dir>").
Files filesin(const std::string& dir) {
  Files out;
  for (const std::string& name : listdir(dir)) {
    struct stat st {};
    std::string full = dir + "/" + name;
    stat(full.c_str(), &st);
    out[name] = S_ISDIR(st.st_mode) ? "<dir>" : readfile(full);
  }
  return out;
}

// The file that a path's generation suffix names.
std::string gen(const std::string& path, const std::string& suffix) {
  return suffix.empty() ? path : path + "." + suffix;
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override { resetdaemon(); }
  void TearDown() override { resetdaemon(); }
  TempDir tmp;
};

// ==== How generations shift ================================================

struct ShiftCase {
  const char* what;
  int32_t numlogs;
  Files before;  // by generation suffix, "" for the live file
  Files after;
};

const ShiftCase kShifts[] = {
    {"default num_logs, every generation there",
     9,
     {{"", "L"},
      {"0", "g0"},
      {"1", "g1"},
      {"2", "g2"},
      {"3", "g3"},
      {"4", "g4"},
      {"5", "g5"},
      {"6", "g6"},
      {"7", "g7"},
      {"8", "g8"},
      {"9", "g9"}},
     {{"", ""},
      {"0", "L"},
      {"1", "g0"},
      {"2", "g1"},
      {"3", "g2"},
      {"4", "g3"},
      {"5", "g4"},
      {"6", "g5"},
      {"7", "g6"},
      {"8", "g7"},
      {"9", "g8"}}},
    {"only the live file", 9, {{"", "L"}}, {{"", ""}, {"0", "L"}}},
    {"missing generations are passed over",
     9,
     {{"", "L"}, {"0", "g0"}, {"3", "g3"}, {"8", "g8"}},
     {{"", ""}, {"0", "L"}, {"1", "g0"}, {"4", "g3"}, {"9", "g8"}}},
    {"the oldest generation goes though nothing moves onto it",
     9,
     {{"", "L"}, {"9", "g9"}},
     {{"", ""}, {"0", "L"}}},
    {"num_logs 2 leaves higher numbers alone",
     2,
     {{"", "L"}, {"0", "g0"}, {"1", "g1"}, {"2", "g2"}, {"3", "g3"}},
     {{"", ""}, {"0", "L"}, {"1", "g0"}, {"2", "g1"}, {"3", "g3"}}},
    {"two-digit generation",
     10,
     {{"", "L"}, {"9", "g9"}, {"10", "g10"}},
     {{"", ""}, {"0", "L"}, {"10", "g9"}}},
    {"num_logs 0 keeps one generation",
     0,
     {{"", "L"}, {"0", "g0"}, {"1", "g1"}},
     {{"", ""}, {"0", "L"}, {"1", "g1"}}},
    {"negative num_logs removes its own name, moves nothing",
     -1,
     {{"", "L"}, {"-1", "gm1"}, {"0", "g0"}, {"1", "g1"}},
     {{"", ""}, {"0", "L"}, {"1", "g1"}}},
    {"lowest num_logs",
     INT32_MIN,
     {{"", "L"}, {"-2147483648", "gmin"}, {"-2147483647", "gnext"}},
     {{"", ""}, {"0", "L"}, {"-2147483647", "gnext"}}},
};

// Each row on a short path and on one of the longest length a record
// holds, whose generation names are far beyond 272 bytes.
class RotationShiftTest : public RotationTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RotationShiftTest, MovesEveryGenerationUpAndOpensANewLiveFile) {
  std::string path = GetParam() == 0 ? tmp.file("app.log") : longpath(tmp.path, GetParam());
  ASSERT_LE(path.size(), static_cast<size_t>(kPathMax));
  if (GetParam() != 0) {
    ASSERT_EQ(path.size(), GetParam());
  }
  for (const ShiftCase& row : kShifts) {
    SCOPED_TRACE(row.what);
    resetdaemon();
    for (const std::string& name : listdir(dirname(path)))
      unlink((dirname(path) + "/" + name).c_str());
    for (const auto& [suffix, text] : row.before) writefile(gen(path, suffix), text);
    num_logs = row.numlogs;
    logdest* d = addfile(path);
    ASSERT_EQ(d->filesize, 1);

    rotatelog(d);

    Files want;
    for (const auto& [suffix, text] : row.after) want[basename(gen(path, suffix))] = text;
    // An empty live file also shows that the rotation reported nothing:
    // the record takes every message, so a report would land there.
    EXPECT_EQ(filesin(dirname(path)), want);
    ASSERT_EQ(d->kind, Kind::FILE);
    EXPECT_EQ(d->filesize, 0);
    ASSERT_EQ(write(d->fd, "N", 1), 1);  // the descriptor is the new live file
    EXPECT_EQ(readfile(path), "N");
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RotationShiftTest,
                         ::testing::Values(size_t {0}, size_t {650}, static_cast<size_t>(kPathMax)),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Short")
                                                  : "Long" + std::to_string(info.param);
                         });

// ==== When the live file stays or cannot be reopened =======================

// The live file cannot be renamed (generation 0 is a directory that no
// remove takes away): the same file is reopened with its full size, in
// silence, and the next entry rotates again.
TEST_F(RotationTest, LiveFileThatCannotMoveIsReopenedWithItsSize) {
  std::string path = tmp.file("app.log");
  writefile(path, "0123456789");
  ASSERT_EQ(mkdir((path + ".0").c_str(), 0755), 0);
  writefile(path + ".0/keep", "k");
  num_logs = 0;
  logdest* d = addfile(path);

  rotatelog(d);

  ASSERT_EQ(d->kind, Kind::FILE);
  EXPECT_EQ(d->filesize, 10);
  EXPECT_EQ(readfile(path), "0123456789");  // no report either
  ASSERT_EQ(write(d->fd, "N", 1), 1);
  EXPECT_EQ(readfile(path), "0123456789N");
  EXPECT_EQ(readfile(path + ".0/keep"), "k");
}

// A console that is no terminal makes a "CON" line a FILE record. Rotating
// it once removed and renamed files named CON.9 ... CON.0 and CON in the
// working directory; the console is a device and is never moved.
TEST_F(RotationTest, ConsoleThatIsNoTerminalIsNeverMoved) {
  std::string console = tmp.file("console");
  writefile(console, "");
  setenv("JOTTERD_CONSOLE", console.c_str(), 1);
  char* was = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmp.path.c_str()), 0);
  writefile("CON", "a file of the operator's");
  writefile("CON.0", "another");
  logdest* d = addrecord();
  cfline("*.*\tCON", d);
  ASSERT_EQ(d->kind, Kind::FILE);
  size_log = 0;

  logmsg(13, "one", localhost, 0);
  logmsg(13, "two", localhost, 0);

  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_EQ(d->filesize, 0);
  EXPECT_EQ(readfile(console), "2023-11-14 22.13.20 one\n2023-11-14 22.13.20 two\n");
  EXPECT_EQ(readfile("CON"), "a file of the operator's");
  EXPECT_EQ(readfile("CON.0"), "another");
  EXPECT_NE(access("CON.1", F_OK), 0);
  ASSERT_EQ(chdir(was), 0);
  free(was);
  unsetenv("JOTTERD_CONSOLE");
}

// Only regular files rotate. A device (the character device 1,3 that a
// host's /dev/null is) or a FIFO named with a small size limit gets every
// entry and stays what it was, with no generation beside it, however far
// past the limit the entries go.
TEST_F(RotationTest, DevicesAndFifosAreNeverMoved) {
  struct Row {
    const char* what;
    mode_t type;
  };
  const Row rows[] = {{"FIFO", S_IFIFO}, {"character device 1,3", S_IFCHR}};  // may skip: last
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir where;
    resetdaemon();
    size_log = 1000;
    num_logs = 1;
    const std::string node = where.file("sink");
    if (mknod(node.c_str(), row.type | 0666, row.type == S_IFCHR ? makedev(1, 3) : 0) != 0) {
      GTEST_SKIP() << "mknod: " << strerror(errno);
    }
    int reader = row.type == S_IFIFO ? open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    logdest* d = addrecord();
    cfline(("*.*\t" + node).c_str(), d);
    if (d->kind == Kind::UNUSED) {
      GTEST_SKIP() << "device nodes cannot be opened under " << where.path;
    }
    ASSERT_EQ(d->kind, Kind::FILE);

    std::string sent;
    for (int i = 0; i < 300; i++) {  // some 11 kB: eleven times the limit
      char text[32];
      snprintf(text, sizeof text, "entry %03d", i);
      logmsg(13, text, localhost, 0);
      sent += std::string(kStamp0) + " " + text + "\n";
    }

    struct stat st {};
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, row.type) << "the node was replaced";
    if (row.type == S_IFCHR) {
      EXPECT_EQ(st.st_rdev, makedev(1, 3));
    }
    EXPECT_EQ(listdir(where.path), std::set<std::string> {"sink"});
    EXPECT_EQ(d->kind, Kind::FILE);
    if (reader >= 0) {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(got, sent);
      close(reader);
    }
  }
}

// The new live file cannot be opened: the record turns UNUSED with
// filesize 0, its path is reported once with the open's error, and it
// takes nothing more.
struct BreakCase {
  const char* what;
  size_t pathlen;       // 0: a short path
  bool replacebyfile;   // else the directory is removed
  const char* errtext;  // strerror of the open
};

const BreakCase kBreaks[] = {
    {"directory removed", 0, false, "No such file or directory"},
    {"directory replaced by a file", 0, true, "Not a directory"},
    {"longest path, directory replaced by a file", kPathMax, true, "Not a directory"},
};

TEST_F(RotationTest, NewLiveFileThatCannotBeOpenedTurnsUnusedWithOneReport) {
  for (const BreakCase& row : kBreaks) {
    SCOPED_TRACE(row.what);
    TempDir where;
    resetdaemon();
    std::string logs = where.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::string path = row.pathlen == 0 ? logs + "/app.log" : longpath(logs, row.pathlen);
    std::string dir = dirname(path);
    logdest* d = addfile(path);
    std::string capture = where.file("capture.log");
    addfile(capture);

    if (row.replacebyfile) {
      ASSERT_EQ(rename(dir.c_str(), (dir + ".gone").c_str()), 0);
      writefile(dir, "");
    } else {
      ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    rotatelog(d);

    EXPECT_EQ(d->kind, Kind::UNUSED);
    EXPECT_EQ(d->filesize, 0);
    std::string report = std::string(kStamp0) + " jotterd: " + path + ": " + row.errtext + "\n";
    EXPECT_EQ(readfile(capture), report);
    logmsg(13, "after the fault", localhost, 0);
    EXPECT_EQ(readfile(capture), report + kStamp0 + " after the fault\n");
    if (row.replacebyfile) {
      // The old live file, untouched: no generation and no later entry.
      EXPECT_EQ(filesin(dir + ".gone"), (Files {{basename(path), ""}}));
    }
  }
}

// ==== Rotation as the writer drives it =====================================

struct FlowCase {
  const char* what;
  int32_t sizelog;
  int32_t numlogs;
  int entries;
  size_t prefill;  // bytes already in the file when it is opened
};

const FlowCase kFlows[] = {
    {"every generation kept", 100, 80, 200, 0},
    {"default num_logs drops the oldest", 100, 9, 200, 0},
    {"limit met exactly does not rotate", 90, 80, 100, 0},
    {"size_log 0 rotates after every entry", 0, 250, 200, 0},
    {"negative size_log as 0", -5, 250, 50, 0},
    {"num_logs 0 keeps one generation", 100, 0, 50, 0},
    {"file above the limit when opened", 100, 80, 20, 150},
};

// Every entry lands in exactly one file, in order. The files are checked
// whole against a model of the rule: an entry is appended to the live
// file, and when that takes it above size_log the file, that entry
// included, becomes generation 0; num_logs + 1 generations are kept.
TEST_F(RotationTest, EveryEntryLandsInExactlyOneFile) {
  for (const FlowCase& row : kFlows) {
    SCOPED_TRACE(row.what);
    TempDir where;
    resetdaemon();
    size_log = row.sizelog;
    num_logs = row.numlogs;
    std::string path = where.file("app.log");
    std::string live(row.prefill, 'p');
    if (row.prefill != 0) live.back() = '\n';
    writefile(path, live);
    addfile(path);

    std::vector<std::string> generations;  // newest first
    for (int i = 0; i < row.entries; i++) {
      char text[32];
      snprintf(text, sizeof text, "entry %03d", i);
      logmsg(13, text, localhost, 0);
      live += std::string(kStamp0) + " " + text + "\n";
      if (static_cast<int64_t>(live.size()) > row.sizelog) {
        generations.insert(generations.begin(), live);
        live.clear();
      }
    }

    size_t kept = static_cast<size_t>(std::max(row.numlogs, 0)) + 1;
    if (generations.size() > kept) generations.resize(kept);
    Files want {{"app.log", live}};
    for (size_t g = 0; g < generations.size(); g++)
      want["app.log." + std::to_string(g)] = generations[g];
    ASSERT_GE(want.size(), 2u) << "the row must rotate";
    EXPECT_EQ(filesin(where.path), want);
  }
}

// The largest size_log turns rotation off: the daemon's count of a file's
// size is held at it and so never passes it, whether the file was far
// beyond 2 GiB when opened (a sparse file here) or the entries take it
// there.
TEST_F(RotationTest, LargestSizeLogNeverRotates) {
  struct Row {
    const char* what;
    off_t prefill;
  };
  const Row rows[] = {{"3 GiB when opened", off_t {3} << 30},
                      {"an entry short of the limit", off_t {INT32_MAX} - 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir where;
    resetdaemon();
    size_log = INT32_MAX;
    num_logs = 2;
    std::string path = where.file("app.log");
    writefile(path, "");
    ASSERT_EQ(truncate(path.c_str(), row.prefill), 0) << strerror(errno);
    logdest* d = addfile(path);

    logmsg(13, "one", localhost, 0);
    logmsg(13, "two", localhost, 0);

    EXPECT_EQ(listdir(where.path), std::set<std::string> {"app.log"});
    EXPECT_EQ(d->kind, Kind::FILE);
    EXPECT_EQ(d->filesize, INT32_MAX);
    std::string tail = std::string(kStamp0) + " one\n" + kStamp0 + " two\n";
    char got[64] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, got, tail.size(), row.prefill), static_cast<ssize_t>(tail.size()));
    close(fd);
    EXPECT_EQ(std::string(got, tail.size()), tail);
  }
}

}  // namespace
