// faults_test.cpp -- jotterd end to end under faults of its surroundings and
// bad input: full file systems, terminals that hang up, a missing console,
// log directories that vanish between rotations, configuration files that
// cannot be read at a reload, FIFOs met at a reload, unreachable forward
// targets, signal bursts during a flood and under input that never pauses,
// datagrams of odd sizes, over-long option arguments, and texts full of
// format directives. docs/bad-input.md names these tests row by row.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::kConfigName;

// ==== Local helpers =========================================================

// The texts of a log file's entries, "YYYY-MM-DD HH.MM.SS text\n" each, with
// a cut last line (a short write) taken too when allowcut; nullopt when the
// text is anything else.
std::optional<std::vector<std::string>> fileentries(std::string_view text, bool allowcut = false) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd.dd.dd ";
  std::vector<std::string> texts;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {  // a cut line: its text, or "" when cut in the stamp
      if (!allowcut) return std::nullopt;
      texts.emplace_back(text.size() > kShape.size() ? text.substr(kShape.size()) : "");
      break;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() < kShape.size()) return std::nullopt;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
    }
    texts.emplace_back(line.substr(kShape.size()));
  }
  return texts;
}

int countof(const std::vector<std::string>& texts, std::string_view want) {
  int n = 0;
  for (const std::string& t : texts) n += t == want ? 1 : 0;
  return n;
}

size_t countin(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

// The texts that start with prefix, in their order.
std::vector<std::string> startingwith(const std::vector<std::string>& texts,
                                      std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (t.rfind(prefix, 0) == 0) out.push_back(t);
  }
  return out;
}

bool waitentry(const std::string& path, std::string_view want) {
  return e2e::waituntil([&] {
    auto texts = fileentries(e2e::readfile(path));
    return texts.has_value() && countof(*texts, want) > 0;
  });
}

// True when a descriptor of process pid leads to a name that starts with
// prefix (a whole path, or a directory with its "/").
bool holdsfd(pid_t pid, const std::string& prefix) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
      found = true;
  }
  closedir(d);
  return found;
}

// A log file with its generations, oldest (number n) first, as one text.
std::string withgenerations(const std::string& path, int n) {
  std::string all;
  for (int i = n; i >= 0; --i) all += e2e::readfile(path + "." + std::to_string(i));
  return all + e2e::readfile(path);
}

// The daemon's reports among texts: its own messages other than the
// restart notice.
std::vector<std::string> reports(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : startingwith(texts, "jotterd: ")) {
    if (t != "jotterd: restart") out.push_back(t);
  }
  return out;
}

std::string numbered(const char* prefix, int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s %06d", prefix, i);
  return buf;
}

std::string errtext(int err) { return strerror(err); }

// A mount of this test's own (the fixture's mount namespace is private),
// undone when it goes out of scope.
class Mounted {
 public:
  Mounted() = default;
  ~Mounted() { undo(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool mount(const char* source, const std::string& target, const char* type, unsigned long flags,
             const char* data) {
    if (::mount(source, target.c_str(), type, flags, data) != 0) return false;
    if (target_.empty()) target_ = target;
    return true;
  }
  void undo() {
    if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
    target_.clear();
  }

 private:
  std::string target_;
};

// Device nodes of the test's own on a tmpfs in the fixture's private mount
// namespace: what a test writes to in place of the host's /dev, which no
// test names.
class DeviceRoom {
 public:
  bool make(const std::string& dir) {
    dir_ = dir;
    return mkdir(dir.c_str(), 0755) == 0 && mount_.mount("tmpfs", dir, "tmpfs", 0, "mode=0755");
  }
  // The character device major:minor as name in the room; "" when it cannot be made.
  std::string node(const std::string& name, unsigned major, unsigned minor) {
    const std::string at = dir_ + "/" + name;
    return mknod(at.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0 ? at : "";
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  Mounted mount_;
};

// True when path is the character device major:minor.
bool isdevice(const std::string& path, unsigned major, unsigned minor) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == makedev(major, minor);
}

// One pseudo-terminal of a PtyRoom; the test holds the master end.
struct Term {
  int master = -1;
  std::string slave;  // path of the slave end inside the room
  std::string got;    // what arrived so far

  Term() = default;
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;
  ~Term() { hangup(); }
  const std::string& drain() {
    char buf[4096];
    ssize_t n;
    while (master >= 0 && (n = read(master, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
    return got;
  }
  bool wait(std::string_view text) {
    return e2e::waituntil([&] { return drain().find(text) != std::string::npos; });
  }
  void hangup() {  // the far side goes away: the slave's node vanishes, writes give EIO
    if (master >= 0) close(master);
    master = -1;
  }
};

// A devpts instance of the test's own, so that no other process can be
// given a terminal whose name the daemon still writes to.
class PtyRoom {
 public:
  bool make(const std::string& dir) {
    dir_ = dir;
    return mkdir(dir.c_str(), 0755) == 0 &&
           mount_.mount("devpts", dir, "devpts", 0, "newinstance,ptmxmode=0666,mode=0620");
  }
  // A fresh terminal whose slave is in raw mode, so "\r\n" arrives unchanged.
  bool open(Term& t) {
    t.master = ::open((dir_ + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    unsigned n = 0;
    if (t.master < 0 || unlockpt(t.master) != 0 || ioctl(t.master, TIOCGPTN, &n) != 0) return false;
    t.slave = dir_ + "/" + std::to_string(n);
    int s = ::open(t.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio {};
    bool ok = s >= 0 && tcgetattr(s, &tio) == 0;
    cfmakeraw(&tio);
    ok = ok && tcsetattr(s, TCSANOW, &tio) == 0;
    if (s >= 0) close(s);
    return ok;
  }

 private:
  std::string dir_;
  Mounted mount_;
};

// Points the symbolic link link at target in one step.
bool pointlink(const std::string& link, const std::string& target) {
  const std::string tmp = link + ".new";
  unlink(tmp.c_str());
  return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0;
}

// A child process that sends numbered messages ("<13>PREFIX NNNNNN", from 1
// to count) to the daemon's local socket with blocking sends, and ends when
// it has sent them all or the daemon is gone. Killed and reaped at the end.
class Flooder {
 public:
  Flooder() = default;
  ~Flooder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  bool start(const std::string& socketpath, const char* prefix, int count) {
    sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    if (socketpath.size() >= sizeof sun.sun_path) return false;
    memcpy(sun.sun_path, socketpath.c_str(), socketpath.size() + 1);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return pid_ > 0;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(3);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) _exit(2);
    for (int i = 1; i <= count; ++i) {
      char buf[64];
      int n = snprintf(buf, sizeof buf, "<13>%s %06d", prefix, i);
      if (send(s, buf, static_cast<size_t>(n), 0) != n) _exit(1);
    }
    _exit(0);
  }
  // The child's exit status once it has ended, else -1.
  int done() {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    return pid_ > 0 ? -1 : status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

void pause10ms() { poll(nullptr, 0, 10); }

// ==== Fixtures ===============================================================

class FaultTest : public e2e::SandboxTest {
 protected:
  // The daemon started on config with stdargs(extra) and ready, its first
  // load done: the restart notice has reached the log file first.
  ::testing::AssertionResult startwith(const std::string& config, const std::string& first,
                                       std::initializer_list<std::string> extra = {}) {
    if (!writefile(kConfigName, config))
      return ::testing::AssertionFailure() << "configuration not written";
    if (!jd.start(e2e::stdargs(extra))) return ::testing::AssertionFailure() << "not started";
    if (!jd.waitready()) return ::testing::AssertionFailure() << "no PID file";
    if (!waitentry(first, "jotterd: restart"))
      return ::testing::AssertionFailure() << "no restart notice in " << first;
    return ::testing::AssertionSuccess();
  }
};

// One table of faults: each row a test of its own, in a fresh sandbox.
template <typename Row>
class FaultRows : public FaultTest, public ::testing::WithParamInterface<Row> {};

// A row shows as its name, in the test's name and where a failure prints it.
template <typename Row>
requires requires(const Row& r) { std::string(r.name); }
std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

template <typename Row>
std::string rowname(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// ==== Full file system =======================================================

// A FILE destination on a full file system is held at its first failed
// write with one report: it keeps its descriptor and writes nothing, and
// the destinations after it still get every message, the report included.
// Where room comes back, the first entry after a tick is written, with one
// report of how many were lost, and so is everything after it; a device
// that stays full is tried at every tick and never reported again. No
// entry is ever left torn.
struct FullRow {
  const char* name;
  bool tmpfs;  // a 64 KiB tmpfs that the daemon fills, else a device that is always full (1:7)
};
using FullFileSystem = FaultRows<FullRow>;
INSTANTIATE_TEST_SUITE_P(FaultTest, FullFileSystem,
                         ::testing::Values(FullRow {"devfull", false}, FullRow {"tmpfs64k", true}),
                         rowname<FullRow>);

TEST_P(FullFileSystem, HoldsFileUntilRoomComesBack) {
  const FullRow& row = GetParam();
  const std::string sub = path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  Mounted small;
  DeviceRoom devices;
  std::string full;
  const std::string ballast = sub + "/ballast";
  if (!row.tmpfs) {
    ASSERT_TRUE(devices.make(path("dev"))) << errtext(errno);
    full = devices.node("full", 1, 7);
    if (full.empty()) GTEST_SKIP() << "no device node of the test's own: " << errtext(errno);
  } else {
    ASSERT_TRUE(small.mount("tmpfs", sub, "tmpfs", 0, "size=64k")) << errtext(errno);
    full = sub + "/full.log";
    ASSERT_TRUE(e2e::writefile(ballast, std::string(32 * 1024, 'b')));  // freed later
  }
  const std::string other = path("other.log");
  const std::string marks = path("marks.log");
  ASSERT_TRUE(
      startwith("*.*\t" + full + "\n*.*\t" + other + "\n*.err\t/CON\nmark.*\t" + marks + "\n",
                other, {"-m", "0"}));

  // 150 entries of some 640 bytes: far more than 64 KiB.
  constexpr int kCount = 150;
  const std::string pad(600, 'x');
  for (int i = 1; i <= kCount; ++i)
    ASSERT_TRUE(jd.sendlocal("<13>" + numbered("fill", i) + " " + pad));
  ASSERT_TRUE(waitentry(other, numbered("fill", kCount) + " " + pad));
  const std::string report = "jotterd: " + full + ": " + errtext(ENOSPC);
  EXPECT_TRUE(holdsfd(jd.pid(), full)) << "held, not closed";

  // Room again (or not, for the device), and a tick lets the file try again.
  if (row.tmpfs) {
    EXPECT_EQ(unlink(ballast.c_str()), 0);
  }
  jd.signal(SIGALRM);
  ASSERT_TRUE(waitentry(marks, "-- MARK --"));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(jd.sendlocal("<13>" + numbered("after", i)));
  ASSERT_TRUE(waitentry(other, numbered("after", 5)));
  jd.signal(SIGALRM);  // a second try changes nothing for a device that stays full
  ASSERT_TRUE(e2e::waituntil([&] {
    auto m = fileentries(e2e::readfile(marks));
    return m.has_value() && countof(*m, "-- MARK --") >= 2;
  }));
  ASSERT_TRUE(jd.sendlocal("<13>last"));
  ASSERT_TRUE(waitentry(other, "last"));

  auto texts = fileentries(e2e::readfile(other));
  ASSERT_TRUE(texts.has_value()) << e2e::readfile(other);
  std::vector<std::string> want;
  for (int i = 1; i <= kCount; ++i) want.push_back(numbered("fill", i) + " " + pad);
  EXPECT_EQ(startingwith(*texts, "fill "), want);
  EXPECT_EQ(startingwith(*texts, "after ").size(), 5u);
  EXPECT_TRUE(jd.waitconsole(report + "\r\n"));
  EXPECT_EQ(countin(jd.console(), report), 1u);
  if (!row.tmpfs) {
    EXPECT_EQ(reports(*texts), std::vector<std::string> {report});
    EXPECT_EQ(jd.stop(), 0);
    return;
  }
  // No torn line: the file holds whole entries, the restart notice and the
  // fills up to where the disk filled, then what came after the tick.
  auto got = fileentries(e2e::readfile(full));
  ASSERT_TRUE(got.has_value()) << e2e::readfile(full).substr(0, 200);
  ASSERT_GE(got->size(), 2u);
  EXPECT_EQ((*got)[0], "jotterd: restart");
  size_t fills = startingwith(*got, "fill ").size();
  EXPECT_GT(fills, 0u);
  EXPECT_LT(fills, static_cast<size_t>(kCount));
  for (size_t i = 1; i <= fills; ++i)
    EXPECT_EQ((*got)[i], numbered("fill", static_cast<int>(i)) + " " + pad) << i;
  // Lost: the fills that did not fit and the report that reached the held file.
  const std::string back = "jotterd: " + full + ": resumed, " +
                           std::to_string(kCount - static_cast<int>(fills) + 1) +
                           " entries not written";
  EXPECT_EQ(reports(*texts), (std::vector<std::string> {report, back}));
  std::vector<std::string> tail(got->begin() + static_cast<long>(fills) + 1, got->end());
  const std::vector<std::string> wanttail = {
      numbered("after", 1), back,  numbered("after", 2), numbered("after", 3), numbered("after", 4),
      numbered("after", 5), "last"};
  EXPECT_EQ(tail, wanttail);
  EXPECT_EQ(jd.stop(), 0);
}

// ==== Terminals that hang up ================================================

// A terminal whose far side hangs up fails with EIO; the writer reopens the
// path and writes the entry there whole. When the reopen fails too, the
// record is switched off with one report of the path and the reopen's own
// error, and nothing more reaches that name, whatever it names later.
struct HangupRow {
  const char* name;
  bool console;  // the line names the console ("/CON"), else the terminal's path
};
using HungUpTerminal = FaultRows<HangupRow>;
INSTANTIATE_TEST_SUITE_P(FaultTest, HungUpTerminal,
                         ::testing::Values(HangupRow {"terminalline", false},
                                           HangupRow {"consoleline", true}),
                         rowname<HangupRow>);

TEST_P(HungUpTerminal, IsReopenedThenSwitchedOff) {
  const HangupRow& row = GetParam();
  PtyRoom room;
  ASSERT_TRUE(room.make(path("pts"))) << errtext(errno);
  const std::string term = path("term");
  const std::string other = path("other.log");
  const std::string action = row.console ? "/CON" : term;
  Term a, b, c;
  ASSERT_TRUE(room.open(a));
  ASSERT_TRUE(pointlink(term, a.slave));
  ASSERT_TRUE(writefile(kConfigName, "*.*\t" + action + "\n*.*\t" + other + "\n"));
  e2e::StartOptions opts;
  if (row.console) opts.env.push_back("JOTTERD_CONSOLE=" + term);
  ASSERT_TRUE(jd.start(e2e::stdargs(), opts));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(a.wait("jotterd: restart\r\n"));
  ASSERT_TRUE(jd.sendlocal("<13>before hang-up"));
  ASSERT_TRUE(a.wait("before hang-up\r\n"));

  // The name now leads to another terminal; the old one hangs up.
  ASSERT_TRUE(room.open(b));
  ASSERT_TRUE(pointlink(term, b.slave));
  a.hangup();
  ASSERT_TRUE(jd.sendlocal("<13>after first hang-up"));
  ASSERT_TRUE(waitentry(other, "after first hang-up"));
  ASSERT_TRUE(b.wait("after first hang-up\r\n"));
  auto onb = e2e::ttyentries(b.drain());
  ASSERT_TRUE(onb.has_value()) << b.got;
  ASSERT_EQ(onb->size(), 1u) << b.got;  // the whole entry, once, and nothing else
  EXPECT_EQ((*onb)[0].text, "after first hang-up");
  EXPECT_TRUE(holdsfd(jd.pid(), b.slave));
  EXPECT_FALSE(holdsfd(jd.pid(), a.slave));

  // Hang-up with nothing behind the name: the reopen fails.
  b.hangup();
  ASSERT_TRUE(jd.sendlocal("<13>after second hang-up"));
  ASSERT_TRUE(waitentry(other, "after second hang-up"));
  const std::string report = "jotterd: " + action + ": " + errtext(ENOENT);
  ASSERT_TRUE(room.open(c));
  ASSERT_TRUE(pointlink(term, c.slave));
  ASSERT_TRUE(jd.sendlocal("<13>after switch-off"));
  ASSERT_TRUE(waitentry(other, "after switch-off"));

  EXPECT_FALSE(holdsfd(jd.pid(), path("pts/")));  // no terminal is held any more
  auto texts = fileentries(e2e::readfile(other));
  ASSERT_TRUE(texts.has_value());
  const std::vector<std::string> want = {"jotterd: restart",     "before hang-up",
                                         "after first hang-up",  report,
                                         "after second hang-up", "after switch-off"};
  EXPECT_EQ(*texts, want);
  EXPECT_EQ(c.drain(), "");
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(c.drain(), "");
}

// ==== Output that stops ======================================================

// A terminal whose output is stopped (Ctrl-S, a console held by flow
// control: tcflow TCOOFF), named by a line or as the console, and a FIFO
// whose reader does not read never hold the daemon: local senders never
// wait and the other destinations get every entry. Once the device takes
// output again it gets what its small buffer kept, whole and in order, and
// then the count of what was lost. Stopped again, it does not delay the
// stop, whose report counts what the device never got.
struct StallRow {
  const char* name;
  enum How { TERMINAL, CONSOLE, FIFO } how;
};
using StalledOutput = FaultRows<StallRow>;
INSTANTIATE_TEST_SUITE_P(FaultTest, StalledOutput,
                         ::testing::Values(StallRow {"terminalline", StallRow::TERMINAL},
                                           StallRow {"console", StallRow::CONSOLE},
                                           StallRow {"fifo", StallRow::FIFO}),
                         rowname<StallRow>);

TEST_P(StalledOutput, NeverHoldsTheDaemon) {
  const StallRow& row = GetParam();
  constexpr int kFirst = 5000;  // far more than the device and its buffer take
  constexpr int kSecond = 3000;
  constexpr e2e::Millis kPrompt {1000};  // the stop's bound
  const std::string app = path("app.log");
  PtyRoom room;
  Term term;
  int slave = -1;   // the test's own end of the terminal, for tcflow
  int reader = -1;  // the FIFO's reader
  std::string action;
  e2e::StartOptions opts;
  if (row.how == StallRow::FIFO) {
    action = path("fifo");
    ASSERT_EQ(mkfifo(action.c_str(), 0644), 0);
    reader = open(action.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << errtext(errno);
  } else {
    ASSERT_TRUE(room.make(path("pts"))) << errtext(errno);
    ASSERT_TRUE(room.open(term));
    slave = open(term.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << errtext(errno);
    action = row.how == StallRow::CONSOLE ? "/CON" : term.slave;
    if (row.how == StallRow::CONSOLE) opts.env.push_back("JOTTERD_CONSOLE=" + term.slave);
  }
  // The device takes the senders' messages alone.
  ASSERT_TRUE(writefile(kConfigName, "user.*\t" + action + "\n*.*\t" + app + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "100000000"}), opts));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(waitentry(app, "jotterd: restart"));

  std::string fifotext;
  auto take = [&]() -> std::vector<std::string> {  // the texts the device gave so far
    std::vector<std::string> texts;
    if (reader >= 0) {
      char buf[8192];
      ssize_t n;
      while ((n = read(reader, buf, sizeof buf)) > 0) fifotext.append(buf, static_cast<size_t>(n));
      texts = fileentries(fifotext).value_or(std::vector<std::string> {"<not entries>"});
    } else {
      auto entries = e2e::ttyentries(term.drain());
      if (!entries) return {"<not entries>"};
      for (const e2e::Entry& e : *entries) texts.push_back(e.text);
    }
    return texts;
  };
  auto flow = [&](int how) {
    if (slave >= 0) {
      ASSERT_EQ(tcflow(slave, how), 0);
    }
  };
  auto flood = [&](const char* prefix, int count) {
    Flooder sender;
    ASSERT_TRUE(sender.start(jd.socketpath(), prefix, count));
    ASSERT_TRUE(e2e::waituntil([&] { return sender.done() >= 0; })) << "a sender waits";
    EXPECT_EQ(sender.done(), 0);
    ASSERT_TRUE(waitentry(app, numbered(prefix, count)));
  };
  // The count in the first report of app that starts with head, or -1.
  auto counted = [&](const std::string& head) {
    auto texts = fileentries(e2e::readfile(app));
    for (const std::string& t : texts.value_or(std::vector<std::string> {}))
      if (t.rfind(head, 0) == 0) return atoi(t.c_str() + head.size());
    return -1;
  };

  flow(TCOOFF);
  flood("first", kFirst);
  auto texts = fileentries(e2e::readfile(app));
  ASSERT_TRUE(texts.has_value());
  std::vector<std::string> all;
  for (int i = 1; i <= kFirst; ++i) all.push_back(numbered("first", i));
  EXPECT_EQ(startingwith(*texts, "first "), all);

  flow(TCOON);
  const std::string resumed = "jotterd: " + action + ": resumed, ";
  int lost = -1;
  ASSERT_TRUE(e2e::waituntil([&] {
    take();
    return (lost = counted(resumed)) >= 0;
  }));
  EXPECT_NE(countin(e2e::readfile(app), resumed + std::to_string(lost) + " entries not written\n"),
            0u);
  std::vector<std::string> got = take();
  EXPECT_GT(lost, 0);
  EXPECT_EQ(static_cast<int>(got.size()) + lost, kFirst);
  all.resize(got.size());
  EXPECT_EQ(got, all) << "whole, in order, from the first on";

  flow(TCOOFF);
  flood("second", kSecond);
  jd.signal(SIGTERM);
  EXPECT_EQ(jd.waitexit(kPrompt), 0) << "the stop waits for the device";
  texts = fileentries(e2e::readfile(app));
  ASSERT_TRUE(texts.has_value());
  ASSERT_GE(texts->size(), 2u);
  EXPECT_EQ(texts->back(), "jotterd: exiting on signal 15");
  const std::string head = "jotterd: " + action + ": ";
  const std::string& last = (*texts)[texts->size() - 2];
  ASSERT_EQ(last.rfind(head, 0), 0u) << last;
  const int never = atoi(last.c_str() + head.size());
  EXPECT_EQ(last, head + std::to_string(never) + " entries not written");
  flow(TCOON);
  got = take();
  EXPECT_EQ(static_cast<int>(startingwith(got, "second ").size()) + never, kSecond);
  if (reader >= 0) close(reader);
  if (slave >= 0) close(slave);
}

// ==== The console missing ===================================================

// A console device that does not exist loses what would go to it, without a
// report anywhere but the trace and without a file in its place; the rest
// of the daemon works on.
struct NoConsoleRow {
  const char* name;
  bool configfile;  // a file with a log file and "/CON", else the built-in one
};
using MissingConsole = FaultRows<NoConsoleRow>;
INSTANTIATE_TEST_SUITE_P(FaultTest, MissingConsole,
                         ::testing::Values(NoConsoleRow {"builtinconfiguration", false},
                                           NoConsoleRow {"configurationfile", true}),
                         rowname<NoConsoleRow>);

TEST_P(MissingConsole, LosesOnlyWhatGoesThere) {
  const NoConsoleRow& row = GetParam();
  const std::string console = path("no-console");
  const std::string other = path("other.log");
  if (row.configfile) {
    ASSERT_TRUE(writefile(kConfigName, "*.*\t" + other + "\n*.err\t/CON\n"));
  }
  e2e::StartOptions opts;
  opts.env.push_back("JOTTERD_CONSOLE=" + console);
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"}), opts));
  ASSERT_TRUE(jd.waitready());
  // The load's report of "/CON" went to the console, so only the trace has it.
  const std::string report = "\njotterd: /CON: " + errtext(ENOENT) + "\n";  // a line of its own
  ASSERT_TRUE(jd.waitstdout(report));
  EXPECT_EQ(countin(jd.stdouttext(), report), 1u);
  if (!row.configfile) {
    ASSERT_TRUE(jd.waitstdout(std::string("cannot open ") + kConfigName + "\n"));
  }
  ASSERT_TRUE(jd.sendlocal("<11>user error"));
  ASSERT_TRUE(jd.sendlocal("<13>user notice"));
  ASSERT_TRUE(jd.waitstdout("msg user notice\n"));  // routed before the reload
  jd.signal(SIGHUP);  // the load routes its faults to the missing console again
  ASSERT_TRUE(e2e::waituntil([&] { return countin(jd.stdouttext(), report) == 2; }));
  ASSERT_TRUE(jd.sendlocal("<11>error after reload"));
  if (row.configfile) {
    ASSERT_TRUE(waitentry(other, "error after reload"));
    auto texts = fileentries(e2e::readfile(other));
    ASSERT_TRUE(texts.has_value());
    const std::vector<std::string> want = {"jotterd: restart", "user error", "user notice",
                                           "jotterd: restart", "error after reload"};
    EXPECT_EQ(*texts, want);
  } else {
    ASSERT_TRUE(jd.waitstdout("msg error after reload\n"));
  }
  EXPECT_TRUE(jd.running());
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_FALSE(e2e::fileexists(console));  // never created in the device's place
  EXPECT_EQ(jd.console(), "");             // nor does anything reach another terminal
}

// ==== The log directory gone between rotations ==============================

// When the directory of a log file is removed, replaced by a file or made
// read-only after the file was opened, the writes go on into the open file
// until the next rotation, which cannot create the new live file: the
// record is switched off with one report, and it comes back at the reload
// after the repair.
struct GoneDirRow {
  const char* name;
  int err;  // what the rotation's open meets
};
using LogDirectoryGone = FaultRows<GoneDirRow>;
INSTANTIATE_TEST_SUITE_P(FaultTest, LogDirectoryGone,
                         ::testing::Values(GoneDirRow {"removed", ENOENT},
                                           GoneDirRow {"replacedbyafile", ENOTDIR},
                                           GoneDirRow {"readonlybindmount", EROFS}),
                         rowname<GoneDirRow>);

TEST_P(LogDirectoryGone, AtRotationSwitchesFileOff) {
  const GoneDirRow& row = GetParam();
  const std::string logs = path("logs");
  const std::string app = logs + "/app.log";
  const std::string other = path("other.log");
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_TRUE(writefile(kConfigName, "*.*\t" + app + "\n*.*\t" + other + "\n"));
  // Entries of 31 bytes: a rotation every 10 entries or so, of both files;
  // no generation is dropped.
  ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "300", "-n", "99"})));
  auto otherhas = [&](std::string_view want, int times) {
    return e2e::waituntil([&] {
      auto t = fileentries(withgenerations(other, 99));
      return t.has_value() && countof(*t, want) == times;
    });
  };
  ASSERT_TRUE(jd.waitready());
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(jd.sendlocal("<13>" + numbered("seq", i)));
  ASSERT_TRUE(otherhas(numbered("seq", 25), 1));
  ASSERT_TRUE(e2e::fileexists(app + ".1"));  // rotations have happened

  Mounted readonly;
  switch (row.err) {
    case ENOENT: ASSERT_EQ(system(("rm -rf '" + logs + "'").c_str()), 0); break;
    case ENOTDIR:
      ASSERT_EQ(rename(logs.c_str(), (logs + ".old").c_str()), 0);
      ASSERT_TRUE(e2e::writefile(logs, "a file\n"));
      break;
    default:
      ASSERT_TRUE(readonly.mount(logs.c_str(), logs, nullptr, MS_BIND, nullptr)) << errtext(errno);
      ASSERT_TRUE(readonly.mount(nullptr, logs, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
          << errtext(errno);
      break;
  }
  for (int i = 26; i <= 60; ++i) ASSERT_TRUE(jd.sendlocal("<13>" + numbered("seq", i)));
  ASSERT_TRUE(otherhas(numbered("seq", 60), 1));
  const std::string report = "jotterd: " + app + ": " + errtext(row.err);
  auto texts = fileentries(withgenerations(other, 99));
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(reports(*texts), std::vector<std::string> {report});
  EXPECT_FALSE(holdsfd(jd.pid(), logs + "/"));
  EXPECT_FALSE(holdsfd(jd.pid(), app));
  std::vector<std::string> want;
  for (int i = 1; i <= 60; ++i) want.push_back(numbered("seq", i));
  EXPECT_EQ(startingwith(*texts, "seq "), want);
  if (row.err == EROFS) {
    // The entries up to the failed rotation are in the live file; no more.
    const std::string live = e2e::readfile(app);
    EXPECT_NE(live.find(numbered("seq", 26)), std::string::npos);
    EXPECT_EQ(live.find(numbered("seq", 60)), std::string::npos);
    readonly.undo();
  } else if (row.err == ENOENT) {
    EXPECT_FALSE(e2e::fileexists(logs));  // nothing was made in its place
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  } else {
    EXPECT_EQ(e2e::readfile(logs), "a file\n");
    ASSERT_EQ(unlink(logs.c_str()), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  }
  // The reload's restart notice may rotate a file left above the limit at
  // once; what comes after it is in the live file.
  jd.signal(SIGHUP);
  ASSERT_TRUE(otherhas("jotterd: restart", 2));
  ASSERT_TRUE(jd.sendlocal("<13>after repair"));
  EXPECT_TRUE(waitentry(app, "after repair"));
  EXPECT_EQ(jd.stop(), 0);
}

// ==== The configuration file unreadable at a reload =========================

// A reload that cannot open the configuration file says so on standard
// output and takes the built-in configuration (errors to the console); a
// name that opens but cannot be read (a directory) gives an empty list.
// Either way the old descriptors are closed, and the next good reload
// brings the file's destinations back.
struct UnreadableRow {
  const char* name;
  bool (*spoil)(const std::string& conf);
  bool builtin;  // the built-in configuration, else an empty list
};
using UnreadableConfig = FaultRows<UnreadableRow>;
INSTANTIATE_TEST_SUITE_P(
    FaultTest, UnreadableConfig,
    ::testing::Values(UnreadableRow {"fileremoved",
                                     [](const std::string& f) { return unlink(f.c_str()) == 0; },
                                     true},
                      UnreadableRow {"danglingsymboliclink",
                                     [](const std::string& f) {
                                       return unlink(f.c_str()) == 0 &&
                                              symlink("gone.conf", f.c_str()) == 0;
                                     },
                                     true},
                      UnreadableRow {"paththroughafile",
                                     [](const std::string& f) {
                                       const std::string d = f.substr(0, f.rfind('/'));
                                       return system(("rm -rf '" + d + "'").c_str()) == 0 &&
                                              e2e::writefile(d, "a file\n");
                                     },
                                     true},
                      UnreadableRow {"directoryinitsplace",
                                     [](const std::string& f) {
                                       return unlink(f.c_str()) == 0 && mkdir(f.c_str(), 0755) == 0;
                                     },
                                     false}),
    rowname<UnreadableRow>);

TEST_P(UnreadableConfig, AtReloadTakesBuiltIn) {
  const UnreadableRow& row = GetParam();
  const std::string confdir = path("conf");
  const std::string conf = confdir + "/syslog.conf";
  const std::string app = path("app.log");
  ASSERT_EQ(mkdir(confdir.c_str(), 0755), 0);
  const std::string content = "*.*\t" + app + "\n";
  ASSERT_TRUE(e2e::writefile(conf, content));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d", "-f", conf})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(waitentry(app, "jotterd: restart"));
  const int loaded = jd.fdcount();
  ASSERT_GT(loaded, 0);

  ASSERT_TRUE(row.spoil(conf));
  jd.signal(SIGHUP);
  const std::string cannot = "cannot open " + conf + "\n";
  if (row.builtin) {
    ASSERT_TRUE(jd.waitstdout(cannot));
  } else {
    ASSERT_TRUE(
        e2e::waituntil([&] { return countin(jd.stdouttext(), "jotterd: restarted\n") == 2; }));
  }
  ASSERT_TRUE(jd.sendlocal("<13>notice under the fault"));
  ASSERT_TRUE(jd.sendlocal("<11>error under the fault"));
  ASSERT_TRUE(jd.waitstdout("msg error under the fault\n"));
  if (row.builtin) {
    EXPECT_TRUE(jd.waitconsole("error under the fault\r\n"));
    EXPECT_EQ(countin(jd.stdouttext(), cannot), 1u);
    EXPECT_EQ(jd.fdcount(), loaded);  // the log file's descriptor gave way to the console's
  } else {
    EXPECT_EQ(jd.fdcount(), loaded - 1);  // the log file's descriptor is closed
    EXPECT_EQ(countin(jd.stdouttext(), "cannot open"), 0u);
  }
  const std::string consoletext = jd.console();
  EXPECT_EQ(consoletext.find("notice under the fault"), std::string::npos);
  if (!row.builtin) {
    EXPECT_EQ(consoletext, "");
  }
  auto texts = fileentries(e2e::readfile(app));
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, std::vector<std::string> {"jotterd: restart"});

  // Repair and reload.
  if (row.builtin) {
    unlink(conf.c_str());
    unlink(confdir.c_str());
    mkdir(confdir.c_str(), 0755);
  } else {
    ASSERT_EQ(rmdir(conf.c_str()), 0);
  }
  ASSERT_TRUE(e2e::writefile(conf, content));
  jd.signal(SIGHUP);
  ASSERT_TRUE(e2e::waituntil([&] {
    auto t = fileentries(e2e::readfile(app));
    return t.has_value() && countof(*t, "jotterd: restart") == 2;
  }));
  ASSERT_TRUE(jd.sendlocal("<13>notice after repair"));
  EXPECT_TRUE(waitentry(app, "notice after repair"));
  EXPECT_EQ(jd.fdcount(), loaded);
  EXPECT_EQ(jd.stop(), 0);
}

// A name that is a FIFO with nobody at the other end, as the configuration
// file or as a destination, met at a reload: the open must not hold the
// daemon, which goes on routing and still ends on the terminate signal.
struct FifoRow {
  const char* name;
  bool configfifo;  // the configuration file is the FIFO, else a destination line names one
};
using FifoMetAtReload = FaultRows<FifoRow>;
INSTANTIATE_TEST_SUITE_P(FaultTest, FifoMetAtReload,
                         ::testing::Values(FifoRow {"configurationfile", true},
                                           FifoRow {"destination", false}),
                         rowname<FifoRow>);

TEST_P(FifoMetAtReload, DoesNotHoldTheDaemon) {
  constexpr e2e::Millis kPrompt {3000};
  const FifoRow& row = GetParam();
  const std::string fifo = path("fifo");
  const std::string app = path("app.log");
  ASSERT_TRUE(startwith("*.*\t" + app + "\n", app, {"-d"}));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  if (row.configfifo) {
    ASSERT_EQ(unlink(path(kConfigName).c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), path(kConfigName).c_str()), 0);
  } else {
    ASSERT_TRUE(writefile(kConfigName, "*.*\t" + fifo + "\n*.*\t" + app + "\n"));
  }
  jd.signal(SIGHUP);
  ASSERT_TRUE(e2e::waituntil([&] { return countin(jd.stdouttext(), "\ninit\n") == 2; }));
  ASSERT_TRUE(jd.sendlocal("<13>after the reload"));
  EXPECT_TRUE(jd.waitstdout("msg after the reload\n", kPrompt)) << "the daemon is held in an open";
  EXPECT_EQ(jd.stop(kPrompt), 0);
}

// ==== Unreachable forward targets ===========================================

// A forward target with no route to it fails its first send: the record is
// held with one report, the other destinations get everything, and the
// target gets nothing for a second; the first entry after that tries
// again, and once the route is back that entry goes out, after one report
// of the count of lost ones, and so does every entry after it.
TEST_F(FaultTest, UnreachableForwardTargetIsHeldUntilItsRouteIsBack) {
  const std::string report = "jotterd: sendto: " + errtext(ENETUNREACH);
  {
    SCOPED_TRACE("no route from the start");
    const std::string other = path("other0.log");
    ASSERT_TRUE(writefile(kConfigName, "*.*\t@192.0.2.1\n*.*\t" + other + "\n"));
    ASSERT_TRUE(jd.start(e2e::stdargs()));
    ASSERT_TRUE(jd.waitready());
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(jd.sendlocal("<13>" + numbered("seq", i)));
    ASSERT_TRUE(waitentry(other, numbered("seq", 5)));
    auto texts = fileentries(e2e::readfile(other));
    ASSERT_TRUE(texts.has_value());
    // The restart notice was the first to fail; the report came before it.
    const std::vector<std::string> want = {report,       "jotterd: restart", "seq 000001",
                                           "seq 000002", "seq 000003",       "seq 000004",
                                           "seq 000005"};
    EXPECT_EQ(*texts, want);
    EXPECT_EQ(jd.stop(), 0);
  }
  {
    SCOPED_TRACE("route gone while running");
    e2e::PeerNs peer;
    if (!peer.make("peer.jotter.test")) GTEST_SKIP() << "no peer namespace: " << peer.error();
    e2e::UdpSink sink;
    ASSERT_TRUE(sink.open("10.7.0.2", e2e::syslogport(), &peer));
    const std::string other = path("other1.log");
    ASSERT_TRUE(writefile(kConfigName, "*.*\t@10.7.0.2\n*.*\t" + other + "\n"));
    ASSERT_TRUE(jd.start(e2e::stdargs()));
    ASSERT_TRUE(jd.waitready());
    auto first = sink.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->bytes.find("jotterd: restart"), std::string::npos) << first->bytes;
    ASSERT_TRUE(jd.sendlocal("<13>reaches the peer"));
    auto second = sink.receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->bytes.find(" reaches the peer"), std::string::npos) << second->bytes;

    std::string out;
    ASSERT_TRUE(e2e::runprogram({"ip", "link", "set", "vjot0", "down"}, nullptr, &out)) << out;
    ASSERT_TRUE(jd.sendlocal("<13>no route now"));
    ASSERT_TRUE(waitentry(other, "no route now"));
    const auto failed = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::runprogram({"ip", "link", "set", "vjot0", "up"}, nullptr, &out)) << out;
    ASSERT_TRUE(
        e2e::runprogram({"ip", "addr", "replace", "10.7.0.1/24", "dev", "vjot0"}, nullptr, &out))
        << out;
    ASSERT_TRUE(e2e::sendudp("route back", "10.7.0.2", "", 0));  // the route works again
    auto check = sink.receive();
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->bytes, "route back");
    // A second after the failure, with no tick in between.
    std::this_thread::sleep_until(failed + e2e::Millis(1100));
    ASSERT_TRUE(jd.sendlocal("<13>route is back"));
    ASSERT_TRUE(jd.sendlocal("<13>one more"));
    // Lost: the entry that failed and the report that reached the held target.
    const std::string back = "jotterd: sendto 10.7.0.2: resumed, 2 entries not sent";
    for (const std::string& text : {std::string("route is back"), back, std::string("one more")}) {
      auto d = sink.receive();
      ASSERT_TRUE(d.has_value()) << text;
      EXPECT_NE(d->bytes.find(" " + text), std::string::npos) << d->bytes;
    }
    ASSERT_TRUE(waitentry(other, "one more"));
    auto texts = fileentries(e2e::readfile(other));
    ASSERT_TRUE(texts.has_value());
    // The report reaches the lines after the target before the entry does.
    const std::vector<std::string> want = {
        "jotterd: restart", "reaches the peer", report, "no route now", back,
        "route is back",    "one more"};
    EXPECT_EQ(*texts, want);
    EXPECT_EQ(jd.stop(), 0);
  }
}

// ==== Signal bursts during a flood ==========================================

// Bursts of hang-up and alarm signals while messages pour in lose, double
// and reorder nothing; every reload and every tick does its work, and the
// descriptors are those of one load. A burst of terminate signals in a
// flood ends the daemon once, after a whole prefix of the messages.
TEST_F(FaultTest, SignalBurstsDuringFloodLoseNothing) {
  const std::string app = path("app.log");
  // mark.info: every tick writes a mark (-m 0), so each tick leaves a trace.
  ASSERT_TRUE(startwith("*.*;mark.info\t" + app + "\n", app, {"-m", "0", "-s", "100000000"}));
  const int loaded = jd.fdcount();

  constexpr int kFirst = 20000;
  int hups = 0, alrms = 0;
  {
    Flooder flood;
    ASSERT_TRUE(flood.start(jd.socketpath(), "one", kFirst));
    while (flood.done() < 0) {
      for (int k = 0; k < 5; ++k) {
        jd.signal(SIGHUP);
        jd.signal(SIGALRM);
        ++hups;
        ++alrms;
      }
      pause10ms();
    }
    ASSERT_EQ(flood.done(), 0);
  }
  ASSERT_TRUE(waitentry(app, numbered("one", kFirst)));
  auto texts = fileentries(e2e::readfile(app));
  ASSERT_TRUE(texts.has_value());
  std::vector<std::string> want;
  for (int i = 1; i <= kFirst; ++i) want.push_back(numbered("one", i));
  EXPECT_EQ(startingwith(*texts, "one "), want);
  const int restarts = countof(*texts, "jotterd: restart") - 1;
  const int marks = countof(*texts, "-- MARK --");
  EXPECT_GE(restarts, 1);
  EXPECT_LE(restarts, hups);
  EXPECT_GE(marks, 1);
  EXPECT_LE(marks, alrms + 1);  // a real tick may come too
  EXPECT_EQ(texts->size(), static_cast<size_t>(kFirst + restarts + 1 + marks));
  EXPECT_EQ(jd.fdcount(), loaded);
  printf("flood of %d: %d hang-ups sent, %d reloads; %d alarms sent, %d ticks\n", kFirst, hups,
         restarts, alrms, marks);

  constexpr int kSecond = 1000000;  // more than can arrive before the end
  Flooder flood;
  ASSERT_TRUE(flood.start(jd.socketpath(), "two", kSecond));
  ASSERT_TRUE(e2e::waitfiletext(app, numbered("two", 1000) + "\n"));
  for (int k = 0; k < 10; ++k) {
    jd.signal(SIGHUP);
    jd.signal(SIGALRM);
    jd.signal(SIGTERM);
  }
  EXPECT_EQ(jd.waitexit(), 0);
  EXPECT_TRUE(e2e::waituntil([&] { return flood.done() >= 0; }));  // its sends fail now
  texts = fileentries(e2e::readfile(app));
  ASSERT_TRUE(texts.has_value());
  ASSERT_FALSE(texts->empty());
  EXPECT_EQ(texts->back(), "jotterd: exiting on signal 15");
  EXPECT_EQ(countof(*texts, "jotterd: exiting on signal 15"), 1);
  const std::vector<std::string> two = startingwith(*texts, "two ");
  ASSERT_GE(two.size(), 1000u);
  for (size_t i = 0; i < two.size(); ++i) {
    ASSERT_EQ(two[i], numbered("two", static_cast<int>(i) + 1)) << "entry " << i;
  }
}

// While input never pauses (a long receive queue that two senders keep
// filled), the signals are still served within a pass or so: a hang-up
// reloads, an alarm ticks and a terminate signal ends the daemon long
// before the flood would end by itself.
TEST_F(FaultTest, SignalsAreServedWhileInputNeverPauses) {
  constexpr e2e::Millis kPrompt {2000};  // a pass takes microseconds; this is for a loaded machine
  // The queue's length is a setting of this network namespace alone.
  ASSERT_TRUE(e2e::writefile("/proc/sys/net/unix/max_dgram_qlen", "1000\n"));
  const std::string sys = path("syslog.log");   // the daemon's own messages and the marks
  const std::string flood = path("flood.log");  // the flood, held to 100 kB by rotation
  DeviceRoom devices;
  ASSERT_TRUE(devices.make(path("dev"))) << errtext(errno);
  const std::string null = devices.node("null", 1, 3);  // takes all, as the host's /dev/null
  if (null.empty()) GTEST_SKIP() << "no device node of the test's own: " << errtext(errno);
  std::string config = "syslog.*;mark.info\t" + sys + "\n*.*\t" + flood + "\n";
  for (int i = 0; i < 6; ++i) config += "*.*\t" + null + "\n";  // more work per message
  // The size limit is far below what each device gets before the signals.
  ASSERT_TRUE(startwith(config, sys, {"-m", "0", "-s", "50000", "-n", "1"}));
  Flooder one, two;  // together far more than the daemon gets through in the test's time
  ASSERT_TRUE(one.start(jd.socketpath(), "one", 9000000));
  ASSERT_TRUE(two.start(jd.socketpath(), "two", 9000000));
  // Both floods are past their thousandth entry. The flood's file rotates
  // every few hundred entries, so its generations are looked at too.
  auto reached = [&](const std::string& prefix) {
    long top = 0;
    const std::string mark = " " + prefix + " ";
    for (const char* generation : {".1", ".0", ""}) {
      const std::string text = e2e::readfile(flood + generation);
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        top = std::max(top, strtol(text.c_str() + at + mark.size(), nullptr, 10));
    }
    return top;
  };
  ASSERT_TRUE(e2e::waituntil([&] { return reached("one") >= 1000 && reached("two") >= 1000; }))
      << "one " << reached("one") << ", two " << reached("two");

  jd.signal(SIGHUP);
  ASSERT_TRUE(e2e::waituntil(
      [&] { return countin(e2e::readfile(sys), " jotterd: restart\n") == 2; }, kPrompt))
      << "the reload waits for the input to pause";
  jd.signal(SIGALRM);
  ASSERT_TRUE(e2e::waitfiletext(sys, " -- MARK --\n", kPrompt))
      << "the tick waits for the input to pause";
  jd.signal(SIGTERM);
  ASSERT_EQ(jd.waitexit(kPrompt), 0) << "shutdown waits for the input to pause";
  auto texts = fileentries(e2e::readfile(sys));
  ASSERT_TRUE(texts.has_value());
  ASSERT_FALSE(texts->empty());
  EXPECT_EQ(texts->back(), "jotterd: exiting on signal 15");
  EXPECT_TRUE(e2e::waituntil([&] { return one.done() >= 0 && two.done() >= 0; }));
  EXPECT_EQ(one.done(), 1);  // cut off in the middle: a send failed
  EXPECT_EQ(two.done(), 1);
  // Far past its size limit, the device was never rotated.
  EXPECT_TRUE(isdevice(null, 1, 3));
  EXPECT_EQ(listdir(devices.dir()), std::set<std::string> {"null"});
}

// ==== Datagram shapes at the receive loop ==================================

// Whatever a datagram's size, the daemon takes at most its first 1024
// bytes; an empty datagram is no message; NUL bytes split messages. Through
// either socket, and nothing else reaches the file.
TEST_F(FaultTest, OverlongAndEmptyDatagramsAreCutOrDropped) {
  using namespace std::string_literals;
  const std::string app = path("app.log");
  ASSERT_TRUE(startwith("*.*\t" + app + "\n", app));
  struct Row {
    const char* what;
    std::string bytes;
    std::vector<std::string> texts;  // the entries it gives, before the marker
  };
  const std::string a1020(1020, 'a');
  const std::vector<Row> rows = {
      {"empty", "", {}},
      {"exactly 1024 bytes", "<13>" + a1020, {a1020}},
      {"1025 bytes", "<13>" + a1020 + "z", {a1020}},
      {"60000 bytes, no prefix", std::string(60000, 'b'), {std::string(1024, 'b')}},
      {"1024 bytes, then a NUL and more", "<13>" + a1020 + "\0<13>lost"s, {a1020}},
      {"NUL bytes only", "\0\0\0"s, {"", "last message repeated 3 times"}},
  };
  struct Via {
    const char* what;
    bool udp;
  };
  int marker = 0;
  for (const Via via : {Via {"local socket", false}, Via {"udp", true}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(via.what) + ": " + row.what);
      const std::string end = numbered("end", ++marker);
      const size_t before =
          fileentries(e2e::readfile(app)).value_or(std::vector<std::string> {}).size();
      ASSERT_TRUE(via.udp ? jd.sendudp(row.bytes) : jd.sendlocal(row.bytes));
      ASSERT_TRUE(via.udp ? jd.sendudp("<13>" + end) : jd.sendlocal("<13>" + end));
      ASSERT_TRUE(waitentry(app, end));
      auto texts = fileentries(e2e::readfile(app));
      ASSERT_TRUE(texts.has_value());
      std::vector<std::string> got(texts->begin() + static_cast<long>(before), texts->end());
      std::vector<std::string> want = row.texts;
      want.push_back(end);
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(jd.stop(), 0);
}

// ==== Over-long option arguments ===========================================

// Names too long for where they go are refused whole, never cut into the
// name of something else: a socket name over the 108 bytes of the address
// ends the daemon with its report (a report cut to its buffer when the name
// is huge); an over-long configuration or PID file name cannot be opened,
// which is said on standard output, and the daemon runs on.
TEST_F(FaultTest, OverlongOptionArgumentsAreRefusedWhole) {
  const std::string toolong = "cannot create ";
  const std::string nametoolong = errtext(ENAMETOOLONG);
  {
    SCOPED_TRACE("socket name of 108 characters: the whole field, no terminator");
    const std::string name(108, 's');
    ASSERT_TRUE(writefile(kConfigName, "*.*\t" + path("app.log") + "\n"));
    ASSERT_TRUE(jd.start(e2e::stdargs({"-p", name})));
    ASSERT_TRUE(jd.waitready());
    // Reached through a short link, since the test's own path to it is longer.
    ASSERT_EQ(symlink(name.c_str(), path("s").c_str()), 0);
    sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    const std::string link = path("s");
    ASSERT_LT(link.size(), sizeof sun.sun_path);
    memcpy(sun.sun_path, link.c_str(), link.size() + 1);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(
        sendto(sock, "<13>through 108", 15, 0, reinterpret_cast<const sockaddr*>(&sun), sizeof sun),
        15)
        << strerror(errno);
    close(sock);
    EXPECT_TRUE(waitentry(path("app.log"), "through 108"));
    EXPECT_EQ(jd.stop(), 0);
    EXPECT_FALSE(e2e::fileexists(path(name)));  // removed at the end under its whole name
  }
  for (size_t len : {109u, 5000u}) {
    SCOPED_TRACE("socket name of " + std::to_string(len) + " characters");
    const std::string name(len, 'p');
    jd.clearconsole();
    ASSERT_TRUE(jd.start(e2e::stdargs({"-p", name})));
    EXPECT_EQ(jd.waitexit(), 0);
    ASSERT_TRUE(jd.waitconsole("\r\n"));
    auto entries = e2e::ttyentries(jd.console());
    ASSERT_TRUE(entries.has_value()) << jd.console().substr(0, 300);
    ASSERT_EQ(entries->size(), 1u);
    const std::string& text = (*entries)[0].text;
    if (len == 109) {
      EXPECT_EQ(text, "jotterd: " + toolong + name + ": " + nametoolong);
    } else {  // cut to the report's buffer
      EXPECT_EQ(text.rfind("jotterd: " + toolong + std::string(100, 'p'), 0), 0u)
          << text.substr(0, 60);
      EXPECT_LT(text.size(), 1024u);
      EXPECT_EQ(text.find_first_not_of('p', 9 + toolong.size()), std::string::npos);
    }
    EXPECT_FALSE(e2e::fileexists(path(name.substr(0, 108))));  // no socket under a cut name
  }
  {
    SCOPED_TRACE("configuration file name of 5000 characters");
    const std::string name(5000, 'f');
    jd.clearconsole();
    ASSERT_TRUE(jd.start(e2e::stdargs({"-f", name})));
    ASSERT_TRUE(jd.waitready());
    ASSERT_TRUE(jd.waitstdout("cannot open " + name + "\n"));
    ASSERT_TRUE(jd.sendlocal("<11>under the built-in configuration"));
    EXPECT_TRUE(jd.waitconsole("under the built-in configuration\r\n"));
    EXPECT_EQ(jd.stop(), 0);
  }
  {
    SCOPED_TRACE("PID file name of 5000 characters");
    const std::string name(5000, 'i');
    ASSERT_TRUE(writefile(kConfigName, "*.*\t" + path("pid.log") + "\n"));
    ASSERT_TRUE(jd.start(e2e::stdargs({"-i", name})));
    ASSERT_TRUE(jd.waitstdout("cannot open PID file " + name +
                              " - pid=" + std::to_string(jd.pid()) + "\n"));
    ASSERT_TRUE(jd.sendlocal("<13>runs on"));
    EXPECT_TRUE(waitentry(path("pid.log"), "runs on"));
    EXPECT_EQ(jd.stop(), 0);
  }
}

// ==== Format directives are data ============================================

// Message texts, paths and names full of printf directives are written as
// they came: in entries, in the trace and in the daemon's reports.
TEST_F(FaultTest, FormatDirectivesInTextsAreWrittenAsData) {
  const std::string out = path("out.log");
  const std::string full = path("full%n%s%x%p");  // leads to a full device: its first write fails
  const std::string missing = path("missing/%n%s%x.log");
  DeviceRoom devices;
  ASSERT_TRUE(devices.make(path("dev"))) << errtext(errno);
  const std::string device = devices.node("full", 1, 7);
  if (device.empty()) GTEST_SKIP() << "no device node of the test's own: " << errtext(errno);
  ASSERT_EQ(symlink(device.c_str(), full.c_str()), 0);
  ASSERT_TRUE(startwith("*.*\t" + out + "\n*.*\t" + full + "\n*.*\t" + missing + "\n%n%s%x.info\t" +
                            path("never.log") + "\n",
                        out, {"-d"}));

  const std::string shortmsg = "%n%s%x %p%%%d%s%s%s%s%.9999s%*d%1$s";
  const std::string longmsg =
      "long " + std::string(40, '%') + "%n%n%n%s%s%s" + std::string(120, 's');
  ASSERT_TRUE(jd.sendlocal("<13>" + shortmsg));
  ASSERT_TRUE(jd.sendlocal("<13>" + longmsg));
  ASSERT_TRUE(waitentry(out, longmsg));  // the two sockets keep no order between them
  ASSERT_TRUE(jd.sendudp("<13>udp %n%s%x"));
  ASSERT_TRUE(waitentry(out, "udp %n%s%x"));

  auto texts = fileentries(e2e::readfile(out));
  ASSERT_TRUE(texts.has_value()) << e2e::readfile(out);
  const std::vector<std::string> want = {"jotterd: restart",
                                         "jotterd: " + full + ": " + errtext(ENOSPC), shortmsg,
                                         longmsg, "udp %n%s%x"};
  EXPECT_EQ(*texts, want);
  // The load's faults reached the console, the only place they go.
  const std::string console = jd.console();
  EXPECT_NE(console.find("jotterd: " + missing + ": " + errtext(ENOENT) + "\r\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("jotterd: unknown facility name \"%n%s%x\"\r\n"), std::string::npos)
      << console;
  // And the trace shows the texts unchanged.
  const std::string trace = jd.stdouttext();
  for (const std::string& piece : std::vector<std::string> {
           "msg " + shortmsg + "\n", "msg " + longmsg + "\n", "msg udp %n%s%x\n",
           "cfline(%n%s%x.info\t" + path("never.log") + ")\n", "Logging to FILE " + full + "\n"}) {
    EXPECT_NE(trace.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
