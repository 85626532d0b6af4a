// soak_test.cpp -- the soak of jotterd (`make soak`, not part of `make test`):
// a million numbered messages over the local socket, hundreds of reloads and
// thousands of rotations interleaved; every message is then found exactly
// once and in order across the generations, and descriptors and resident
// memory are where they were at the start.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

using e2e::kConfigName;

// The run's shape. Entries are "YYYY-MM-DD HH.MM.SS soak NNNNNNN\n", 33
// bytes: some 33 MB in all, a rotation every 455 entries or so, about 2200
// rotations; the generations kept (kNumLogs) are more than that, so that
// nothing is deleted and every entry can be found.
constexpr int kMessages = 1000000;
constexpr int kReloadEvery = 2000;  // 499 reloads, none after the last message
constexpr int kSizeLog = 15000;
constexpr int kNumLogs = 3000;
constexpr int kEarly = 10000;       // memory is measured first after these
constexpr long kRssMarginKb = 256;  // allowed growth of the resident size

constexpr std::string_view kStampShape = "dddd-dd-dd dd.dd.dd ";

std::string soaktext(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "soak %07d", i);
  return buf;
}

// VmRSS of a process in kB, -1 when unknown.
long residentkb(pid_t pid) {
  const std::string status = e2e::readfile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// A tmpfs of the test's own mount namespace, unmounted at the end.
class Tmpfs {
 public:
  bool mount(const std::string& target, const char* options) {
    if (mkdir(target.c_str(), 0755) != 0 ||
        ::mount("tmpfs", target.c_str(), "tmpfs", 0, options) != 0) {
      return false;
    }
    target_ = target;
    return true;
  }
  ~Tmpfs() {
    if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
  }

 private:
  std::string target_;
};

// What the generations of a log file hold, read oldest first.
struct Tally {
  long found = 0;  // soak entries
  long distinct = 0;
  long doubled = 0;
  long disorder = 0;                    // entries whose number is below the one before
  long restarts = 0;                    // "jotterd: restart"
  long exits = 0;                       // the exit report
  long others = 0;                      // anything else, malformed lines included
  int generations = 0;                  // generation files found
  int highest = -1;                     // highest generation number found
  std::vector<std::string> otherlines;  // the first few of the others
};

void tallytext(std::string_view text, std::vector<char>& seen, long& last, Tally& t) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    bool shaped = end != std::string_view::npos && line.size() > kStampShape.size();
    for (size_t i = 0; shaped && i < kStampShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      shaped = kStampShape[i] == 'd' ? digit : line[i] == kStampShape[i];
    }
    std::string_view body = shaped ? line.substr(kStampShape.size()) : line;
    if (shaped && body.size() == 12 && body.substr(0, 5) == "soak ") {
      long n = strtol(std::string(body.substr(5)).c_str(), nullptr, 10);
      if (n >= 1 && n <= kMessages) {
        ++t.found;
        if (seen[static_cast<size_t>(n)] != 0) {
          ++t.doubled;
        } else {
          seen[static_cast<size_t>(n)] = 1;
          ++t.distinct;
        }
        if (n < last) ++t.disorder;
        last = n;
        continue;
      }
    }
    if (shaped && body == "jotterd: restart") {
      ++t.restarts;
    } else if (shaped && body == "jotterd: exiting on signal 15") {
      ++t.exits;
    } else {
      ++t.others;
      if (t.otherlines.size() < 5) t.otherlines.emplace_back(line);
    }
  }
}

Tally tallylog(const std::string& path) {
  Tally t;
  std::vector<char> seen(kMessages + 1, 0);
  long last = 0;
  for (int i = kNumLogs; i >= 0; --i) {
    const std::string name = path + "." + std::to_string(i);
    if (!e2e::fileexists(name)) continue;
    ++t.generations;
    if (t.highest < 0) t.highest = i;
    tallytext(e2e::readfile(name), seen, last, t);
  }
  tallytext(e2e::readfile(path), seen, last, t);
  return t;
}

// True once the entry of message i has been written: it is in the live
// file or in one of the newest generations (the sender waits meanwhile).
bool written(const std::string& log, int i) {
  const std::string want = " " + soaktext(i) + "\n";
  return e2e::waituntil([&] {
    for (const std::string& name : {log, log + ".0", log + ".1"}) {
      if (e2e::readfile(name).find(want) != std::string::npos) return true;
    }
    return false;
  });
}

using SoakTest = e2e::SandboxTest;

TEST_F(SoakTest, MillionMessagesThroughReloadsAndRotations) {
  const auto began = std::chrono::steady_clock::now();
  Tmpfs logs;  // in memory: the run measures the daemon, not the disk
  ASSERT_TRUE(logs.mount(path("logs"), "size=256m")) << strerror(errno);
  const std::string log = path("logs/soak.log");
  ASSERT_TRUE(writefile(kConfigName, "*.*\t" + log + "\n*.err\t/CON\n"));
  ASSERT_TRUE(
      jd.start(e2e::stdargs({"-s", std::to_string(kSizeLog), "-n", std::to_string(kNumLogs)})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(e2e::waitfiletext(log, " jotterd: restart\n"));
  const int fdsloaded = jd.fdcount();
  ASSERT_GT(fdsloaded, 0);

  sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  const std::string sock = jd.socketpath();
  ASSERT_LT(sock.size(), sizeof sun.sun_path);
  memcpy(sun.sun_path, sock.c_str(), sock.size() + 1);
  struct Sender {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // blocking: nothing is dropped
    ~Sender() {
      if (fd >= 0) close(fd);
    }
  } sender;
  const int s = sender.fd;
  ASSERT_GE(s, 0);
  ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&sun), sizeof sun), 0) << strerror(errno);

  long rssearly = -1;
  int reloads = 0;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string msg = "<13>" + soaktext(i);
    ASSERT_EQ(send(s, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()))
        << "message " << i << ": " << strerror(errno);
    if (i % kReloadEvery == 0 && i < kMessages) {
      jd.signal(SIGHUP);
      ++reloads;
    }
    if (i == kEarly) {
      ASSERT_TRUE(written(log, i));
      rssearly = residentkb(jd.pid());
    }
  }
  ASSERT_TRUE(written(log, kMessages));
  const long rssend = residentkb(jd.pid());
  const int fdsend = jd.fdcount();
  const std::string console = jd.console();
  EXPECT_EQ(jd.stop(), 0);

  const Tally t = tallylog(log);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  printf("soak: messages sent %d, entries found %ld across %d generations and the live file\n",
         kMessages, t.found, t.generations);
  printf("soak: lost %ld, doubled %ld, out of order %ld, other entries %ld\n",
         kMessages - t.distinct, t.doubled, t.disorder, t.others);
  printf("soak: reloads sent %d, restart notices %ld; rotations about %d (highest generation %d)\n",
         reloads, t.restarts, t.generations, t.highest);
  printf("soak: descriptors after the first load %d, at the end %d\n", fdsloaded, fdsend);
  printf("soak: resident memory after %d messages %ld kB, at the end %ld kB\n", kEarly, rssearly,
         rssend);
  printf("soak: %.1f s\n", seconds);
  for (const std::string& line : t.otherlines) printf("soak: other entry: %s\n", line.c_str());

  EXPECT_EQ(t.found, kMessages);
  EXPECT_EQ(kMessages - t.distinct, 0);
  EXPECT_EQ(t.doubled, 0);
  EXPECT_EQ(t.disorder, 0);
  EXPECT_EQ(t.others, 0);
  EXPECT_EQ(t.restarts, reloads + 1);  // the first load announces itself too
  EXPECT_EQ(t.exits, 1);
  EXPECT_GE(t.generations, 1000);
  EXPECT_LT(t.highest, kNumLogs);  // no generation was dropped
  EXPECT_EQ(fdsend, fdsloaded);
  ASSERT_GT(rssearly, 0);
  EXPECT_LE(rssend, rssearly + kRssMarginKb);
  EXPECT_EQ(console, "");  // no error report
}

}  // namespace
