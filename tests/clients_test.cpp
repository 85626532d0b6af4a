// clients_test.cpp -- jotterd end to end with the syslog clients people already
// have: util-linux logger, glibc's syslog(3), Python's syslog module and
// logging.handlers.SysLogHandler, socat and nc.
//
// Every row runs its client twice with the same command: first against a
// capture socket of the test at the daemon's own address (the local socket's
// path, 127.0.0.1 on the syslog port, or /dev/log), which records the exact
// datagrams and checks them against the row's wire template; then against
// the daemon, whose log must hold, for every NUL-separated message of those
// datagrams, the timestamp, a blank and exactly the message's text behind its
// priority prefix.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;
using e2e::Entry;
using e2e::Millis;

constexpr int kNoPrivateDev = 125;  // exit status of a client child that got no private /dev
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, not a user's own
constexpr const char* kLogName = "all.log";

// ==== The clients ===========================================================

// Where a client sends: the daemon's local socket (by its path), the UDP
// syslog port on 127.0.0.1, or /dev/log (glibc's fixed name).
enum class Via { kUnix, kUdp, kDevLog };

// glibc's syslog(3) itself, run in a client child: the text with a "%%" shows
// that the formatting is the client's and the daemon keeps the result as is.
void glibcsyslog() {
  openlog("jotter-e2e", LOG_NDELAY, LOG_DAEMON);
  syslog(LOG_INFO, "glibc says %s", "hello");
  syslog(LOG_ERR | LOG_LOCAL3, "disk %d%% full", 93);
  closelog();
}

// One client and what it sends. In argv, {SOCK} stands for the daemon's local
// socket path. In wire (one template per datagram, in order; NUL bytes are
// message separators) the placeholders are {TIME} (RFC 3164 time, "%b %e
// %H:%M:%S"), {ISO} (RFC 3339 time with microseconds and offset), {SD} (one
// structured-data element "[...]"), {HOST} and {SHORT} (the host name, whole
// and up to its first dot).
struct Client {
  const char* name;
  Via via;
  std::vector<std::string> argv;  // empty: the built-in glibc client
  std::string input;              // the client's standard input
  std::vector<std::string> wire;
};

void PrintTo(const Client& c, std::ostream* os) { *os << c.name; }

const char* const kHandlerUnix =
    "import logging, logging.handlers\n"
    "h = logging.handlers.SysLogHandler(address='{SOCK}')\n"
    "log = logging.getLogger('jotter-e2e'); log.propagate = False; log.addHandler(h)\n"
    "log.warning('first record'); log.error('second record')\n";
const char* const kHandlerNoNul =
    "import logging, logging.handlers\n"
    "h = logging.handlers.SysLogHandler(address='{SOCK}'); h.append_nul = False\n"
    "log = logging.getLogger('jotter-e2e'); log.propagate = False; log.addHandler(h)\n"
    "log.warning('first record'); log.error('second record')\n";
const char* const kHandlerUdp =
    "import logging, logging.handlers\n"
    "h = logging.handlers.SysLogHandler(address=('127.0.0.1', 514),\n"
    "    facility=logging.handlers.SysLogHandler.LOG_DAEMON)\n"
    "log = logging.getLogger('jotter-e2e'); log.propagate = False; log.addHandler(h)\n"
    "log.setLevel(logging.INFO); log.info('over udp')\n";
const char* const kPythonSyslog =
    "import syslog\n"
    "syslog.openlog('jotter-e2e', 0, syslog.LOG_LOCAL1)\n"
    "syslog.syslog(syslog.LOG_WARNING, 'python syslog module')\n";

const std::vector<Client> kClients = {
    // util-linux logger: its own local format on a socket, RFC 5424 by default over UDP.
    {"logger_local",
     Via::kUnix,
     {"logger", "-u", "{SOCK}", "-t", "jotter-e2e", "local default"},
     "",
     {"<13>{TIME} jotter-e2e: local default"}},
    {"logger_local_rfc3164",
     Via::kUnix,
     {"logger", "-u", "{SOCK}", "--rfc3164", "-p", "daemon.warning", "-t", "jotter-e2e",
      "local rfc3164"},
     "",
     {"<28>{TIME} {SHORT} jotter-e2e: local rfc3164"}},
    {"logger_local_rfc5424",
     Via::kUnix,
     {"logger", "-u", "{SOCK}", "--rfc5424=notq", "--id=4242", "--msgid", "M1", "-p", "local0.err",
      "-t", "jotter-e2e", "local rfc5424"},
     "",
     {"<131>1 {ISO} {HOST} jotter-e2e 4242 M1 - local rfc5424"}},
    {"logger_udp",
     Via::kUdp,
     {"logger", "-n", "127.0.0.1", "-d", "-t", "jotter-e2e", "udp default"},
     "",
     {"<13>1 {ISO} {HOST} jotter-e2e - - {SD} udp default"}},
    {"logger_udp_rfc3164",
     Via::kUdp,
     {"logger", "-n", "127.0.0.1", "-d", "--rfc3164", "-p", "mail.info", "-t", "jotter-e2e",
      "udp rfc3164"},
     "",
     {"<22>{TIME} {SHORT} jotter-e2e: udp rfc3164"}},
    // glibc's syslog(3) and Python's syslog module (glibc's syslog underneath) at /dev/log.
    {"glibc_syslog",
     Via::kDevLog,
     {},
     "",
     {"<30>{TIME} jotter-e2e: glibc says hello", "<155>{TIME} jotter-e2e: disk 93% full"}},
    {"python_syslog",
     Via::kDevLog,
     {kPython, "-c", kPythonSyslog},
     "",
     {"<140>{TIME} jotter-e2e: python syslog module"}},
    // SysLogHandler ends every record with a NUL: each gives a second, empty message.
    {"python_handler_unix",
     Via::kUnix,
     {kPython, "-c", kHandlerUnix},
     "",
     {"<12>first record\0"s, "<11>second record\0"s}},
    {"python_handler_no_nul",
     Via::kUnix,
     {kPython, "-c", kHandlerNoNul},
     "",
     {"<12>first record", "<11>second record"}},
    {"python_handler_udp", Via::kUdp, {kPython, "-c", kHandlerUdp}, "", {"<30>over udp\0"s}},
    // Raw datagrams: exactly the bytes of standard input, one read, one datagram.
    {"socat_unix",
     Via::kUnix,
     {"socat", "-u", "-", "UNIX-SENDTO:{SOCK}"},
     "<30>backup: done",
     {"<30>backup: done"}},
    {"socat_udp",
     Via::kUdp,
     {"socat", "-u", "-", "UDP-SENDTO:127.0.0.1:514"},
     "<30>two\0<11>messages"s,
     {"<30>two\0<11>messages"s}},
    // What `echo ... | socat` sends: the line feed is part of the text and stays in it.
    {"socat_udp_echo",
     Via::kUdp,
     {"socat", "-u", "-", "UDP-SENDTO:127.0.0.1:514"},
     "<13>echo adds a line feed\n",
     {"<13>echo adds a line feed\n"}},
    {"nc_unix",
     Via::kUnix,
     {"nc", "-U", "-u", "-w0", "{SOCK}"},
     "<165>nc over a local socket",
     {"<165>nc over a local socket"}},
    {"nc_udp",
     Via::kUdp,
     {"nc", "-u", "-w0", "127.0.0.1", "514"},
     "<165>nc over udp",
     {"<165>nc over udp"}},
};

// ==== Templates =============================================================

struct Names {
  std::string host;
  std::string shorthost;
};

std::string format(const char* fmt, time_t t) {
  tm parts {};
  localtime_r(&t, &parts);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, fmt, &parts);
  return std::string(buf, n);
}

// "+hh:mm" of the local time at t, as RFC 3339 writes the offset.
std::string isooffset(time_t t) {
  tm parts {};
  localtime_r(&t, &parts);
  const int off = static_cast<int>(parts.tm_gmtoff / 60);  // minutes, within a day
  const int mins = off < 0 ? -off : off;
  char buf[16];
  snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', mins / 60 % 100, mins % 60);
  return buf;
}

bool eat(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

bool eatdigits(std::string_view& s, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  s.remove_prefix(count);
  return true;
}

// True when actual is the template tmpl filled in for the client time t.
bool fits(std::string_view tmpl, std::string_view actual, time_t t, const Names& names) {
  while (!tmpl.empty()) {
    if (eat(tmpl, "{TIME}")) {
      if (!eat(actual, format("%b %e %H:%M:%S", t))) return false;
    } else if (eat(tmpl, "{ISO}")) {
      if (!eat(actual, format("%Y-%m-%dT%H:%M:%S.", t)) || !eatdigits(actual, 6) ||
          !eat(actual, isooffset(t))) {
        return false;
      }
    } else if (eat(tmpl, "{SD}")) {
      size_t close = actual.find(']');
      if (actual.empty() || actual[0] != '[' || close == std::string_view::npos || close < 2) {
        return false;
      }
      actual.remove_prefix(close + 1);
    } else if (eat(tmpl, "{HOST}")) {
      if (!eat(actual, names.host)) return false;
    } else if (eat(tmpl, "{SHORT}")) {
      if (!eat(actual, names.shorthost)) return false;
    } else {
      if (actual.empty() || actual[0] != tmpl[0]) return false;
      actual.remove_prefix(1);
      tmpl.remove_prefix(1);
    }
  }
  return actual.empty();
}

bool fitswithin(std::string_view tmpl, std::string_view actual, time_t from, time_t to,
                const Names& names) {
  for (time_t t = from; t <= to; ++t) {
    if (fits(tmpl, actual, t, names)) return true;
  }
  return false;
}

// The messages of the datagram templates, each without its "<digits>"
// prefix: the texts that the log must show, in order. A datagram with k NUL
// bytes carries k + 1 messages, a trailing NUL an empty last one.
std::vector<std::string> messagetexts(const std::vector<std::string>& wire) {
  std::vector<std::string> texts;
  for (const std::string& datagram : wire) {
    size_t start = 0;
    for (;;) {
      size_t end = datagram.find('\0', start);
      std::string_view msg(datagram.data() + start,
                           (end == std::string::npos ? datagram.size() : end) - start);
      if (!msg.empty() && msg[0] == '<') {
        size_t digits = 1;
        while (digits < msg.size() && msg[digits] >= '0' && msg[digits] <= '9') ++digits;
        msg.remove_prefix(digits < msg.size() && msg[digits] == '>' ? digits + 1 : digits);
      }
      texts.emplace_back(msg);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return texts;
}

std::string substitute(std::string text, std::string_view key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ==== Log file entries ======================================================

bool isstamp(std::string_view s) {
  constexpr std::string_view layout = "9999-99-99 99.99.99 ";
  if (s.size() < layout.size()) return false;
  for (size_t i = 0; i < layout.size(); ++i) {
    bool ok = layout[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == layout[i];
    if (!ok) return false;
  }
  return true;
}

// The entries "YYYY-MM-DD HH.MM.SS text\n" of a piece of a log file. A text
// may hold line feeds of its own: an entry ends at the line feed that the
// end of the file or the next timestamp follows. nullopt when text is not
// such a sequence.
std::optional<std::vector<Entry>> fileentries(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    if (!isstamp(text)) return std::nullopt;
    size_t end = text.find('\n', 20);
    while (end != std::string_view::npos && end + 1 < text.size() &&
           !isstamp(text.substr(end + 1))) {
      end = text.find('\n', end + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    Entry e;
    e.stamp = std::string(text.substr(0, 19));
    e.text = std::string(text.substr(20, end - 20));
    tm parts {};
    if (strptime(e.stamp.c_str(), "%Y-%m-%d %H.%M.%S", &parts) == nullptr) return std::nullopt;
    parts.tm_isdst = -1;
    e.when = mktime(&parts);
    entries.push_back(std::move(e));
    text.remove_prefix(end + 1);
  }
  return entries;
}

// ==== Capture sockets =======================================================

// A local datagram socket at a path that records what clients send there.
class UnixSink {
 public:
  UnixSink() = default;
  ~UnixSink() { close(); }
  UnixSink(const UnixSink&) = delete;
  UnixSink& operator=(const UnixSink&) = delete;
  bool open(const std::string& path) {
    sockaddr_un sun {};
    if (path.size() >= sizeof sun.sun_path) return false;
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0)
      return false;
    path_ = path;
    return true;
  }
  std::optional<std::string> receive(Millis timeout) {
    pollfd p {fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// ==== Running a client ======================================================

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit by itself in time
  std::string output;
};

// In a client child: a mount namespace of its own whose /dev is a fresh,
// empty tmpfs holding only "log", a symbolic link to target. The caller's
// /dev (the host's) is never written: the link is made only once /dev is
// seen to be another file system. Reports on stderr and exits kNoPrivateDev
// when that cannot be had.
void privatedevlog(const std::string& target) {
  struct stat hostdev {};
  struct statfs fs {};
  struct stat dev {};
  const char* step = nullptr;
  if (stat("/dev", &hostdev) != 0) {
    step = "stat /dev";
  } else if (unshare(CLONE_NEWNS) != 0) {
    step = "unshare(CLONE_NEWNS)";
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    step = "mount / MS_REC|MS_PRIVATE";
  } else if (mount("jotter-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") !=
             0) {
    step = "mount tmpfs on /dev";
  } else if (statfs("/dev", &fs) != 0 || fs.f_type != TMPFS_MAGIC || stat("/dev", &dev) != 0 ||
             dev.st_dev == hostdev.st_dev) {
    step = "check the new /dev";
  } else if (symlink(target.c_str(), "/dev/log") != 0) {
    step = "symlink /dev/log";
  }
  if (step != nullptr) {
    fprintf(stderr, "no private /dev/log: %s: %s\n", step, strerror(errno));
    _exit(kNoPrivateDev);
  }
}

// Runs argv (argv[0] looked up in PATH), or glibcsyslog when argv is empty,
// in a child with input on its standard input; its stdout and stderr are
// collected. With devlog, /dev/log names devlog in the child alone.
RunResult runclient(const std::vector<std::string>& argv, const std::string& input,
                    const std::string& devlog) {
  RunResult r;
  int in[2];
  int out[2];
  if (input.size() > 60000 || pipe2(in, O_CLOEXEC) != 0) return r;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  // Input fits the pipe's buffer: written before the fork, it is all there at once.
  bool written = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = written ? fork() : -1;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (!devlog.empty()) privatedevlog(devlog);
    if (argv.empty()) {
      glibcsyslog();
      _exit(0);
    }
    execvp(cargv[0], cargv.data());
    fprintf(stderr, "exec %s: %s\n", cargv[0], strerror(errno));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
  bool intime = true;
  char buf[1024];
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    pollfd p {out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      intime = false;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (intime && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The clock in whole seconds, widened by one on each side: time(2) may lag
// the precise clock that clients stamp with by part of a second.
time_t earliest() {
  timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec - 1;
}
time_t latest() {
  timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + 1;
}

bool onpath(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string_view dirs(path != nullptr ? path : "/usr/bin:/bin");
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return false;
}

// What lstat says of the host's /dev/log: it must be the same after a test.
std::string devlogstate() {
  struct stat st {};
  if (lstat("/dev/log", &st) != 0) return std::string("absent (") + strerror(errno) + ")";
  return "dev " + std::to_string(st.st_dev) + " ino " + std::to_string(st.st_ino) + " mode " +
         std::to_string(st.st_mode);
}

// ==== The test ==============================================================

class ClientsTest : public e2e::SandboxTest, public ::testing::WithParamInterface<Client> {
 protected:
  std::vector<std::string> command() const {
    std::vector<std::string> argv;
    for (const std::string& a : GetParam().argv) {
      argv.push_back(substitute(a, "{SOCK}", path(e2e::kSocketName)));
    }
    return argv;
  }
  std::string devlog() const {
    return GetParam().via == Via::kDevLog ? path(e2e::kSocketName) : std::string();
  }
  Names names() const { return {hostname(), shorthost()}; }
};

// The log shows, for every message of what the client sent, the timestamp, a
// blank and exactly the text behind the message's priority prefix.
TEST_P(ClientsTest, Delivers) {
  const Client& c = GetParam();
  const std::vector<std::string> argv = command();
  if (!argv.empty() && !onpath(argv[0])) {
    GTEST_SKIP() << c.name << ": " << argv[0] << " is not installed";
  }
  const std::string hostdevlog = devlogstate();

  // 1. What the client really sends, caught at the daemon's own address.
  std::vector<std::string> sent;
  {
    UnixSink local;
    std::optional<e2e::UdpSink> udp;
    if (c.via == Via::kUdp) {
      udp.emplace();
      ASSERT_TRUE(udp->open("127.0.0.1", e2e::syslogport())) << strerror(errno);
    } else {
      ASSERT_TRUE(local.open(path(e2e::kSocketName))) << strerror(errno);
    }
    time_t from = earliest();
    RunResult run = runclient(argv, c.input, devlog());
    time_t to = latest();
    if (run.status == kNoPrivateDev) GTEST_SKIP() << c.name << ": " << run.output;
    ASSERT_EQ(run.status, 0) << "capture run: " << run.output;
    EXPECT_EQ(run.output, "");
    // The client has exited: all it sent is queued, nothing more can come.
    for (size_t i = 0; i <= c.wire.size(); ++i) {
      Millis wait = i < c.wire.size() ? e2e::kWait : Millis(0);
      std::optional<std::string> got;
      if (udp) {
        if (auto d = udp->receive(wait)) got = d->bytes;
      } else {
        got = local.receive(wait);
      }
      if (i == c.wire.size()) {
        EXPECT_FALSE(got) << "an extra datagram: " << shown(*got);
        break;
      }
      ASSERT_TRUE(got) << "datagram " << i << " did not come";
      EXPECT_TRUE(fitswithin(c.wire[i], *got, from, to, names()))
          << "datagram " << i << "\n  sent: " << shown(*got) << "\n  want: " << shown(c.wire[i]);
      sent.push_back(*got);
    }
  }
  ASSERT_EQ(sent.size(), c.wire.size());

  // 2. The same command against the daemon.
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + path(kLogName) + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(e2e::waitfiletext(path(kLogName), "jotterd: restart\n"));
  const size_t offset = readfile(kLogName).size();
  time_t from = earliest();
  RunResult run = runclient(argv, c.input, devlog());
  time_t sentby = latest();
  ASSERT_EQ(run.status, 0) << "daemon run: " << run.output;
  EXPECT_EQ(run.output, "");

  // A sentinel on the client's own road: the daemon reads each socket in
  // order, so once it is in the log every entry of the client is there too.
  const std::string sentinel = "sentinel of "s + c.name;
  if (c.via == Via::kUdp) {
    ASSERT_TRUE(jd.sendudp("<13>" + sentinel));
  } else {
    ASSERT_TRUE(jd.sendlocal("<13>" + sentinel));
  }
  ASSERT_TRUE(e2e::waituntil([&] {
    return readfile(kLogName).find(" " + sentinel + "\n", offset) != std::string::npos;
  })) << readfile(kLogName);
  time_t to = latest();

  const std::string added = readfile(kLogName).substr(offset);
  std::optional<std::vector<Entry>> entries = fileentries(added);
  ASSERT_TRUE(entries) << "not a sequence of log entries:\n" << shown(added);
  const std::vector<std::string> want = messagetexts(c.wire);
  ASSERT_EQ(entries->size(), want.size() + 1) << shown(added);
  for (size_t i = 0; i < want.size(); ++i) {
    const Entry& e = (*entries)[i];
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + shown(e.stamp + " " + e.text));
    EXPECT_GE(e.when, from);
    EXPECT_LE(e.when, to);
    EXPECT_TRUE(fitswithin(want[i], e.text, from, sentby, names()))
        << "  want text: " << shown(want[i]);
  }
  EXPECT_EQ(entries->back().text, sentinel);
  EXPECT_EQ(jd.stop(), 0);
  EXPECT_EQ(devlogstate(), hostdevlog) << "the host's /dev/log changed";
}

INSTANTIATE_TEST_SUITE_P(Real, ClientsTest, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& info) {
                           return std::string(info.param.name);
                         });

// The template matcher is what makes the table strict: a wrong byte, a time
// outside the window or a missing or extra piece must not pass.
TEST(ClientTemplates, FitOnlyTheExactBytes) {
  const Names names {"box.jotter.test", "box"};
  const time_t t = 1700000000;
  const std::string rfc3164 = format("%b %e %H:%M:%S", t);
  const std::string iso = format("%Y-%m-%dT%H:%M:%S.", t) + "123456" + isooffset(t);
  struct Row {
    const char* tmpl;
    std::string actual;
    bool fits;
  };
  const Row rows[] = {
      {"<13>{TIME} box: hi", "<13>" + rfc3164 + " box: hi", true},
      {"<13>{TIME} box: hi", "<13>" + rfc3164 + " box: hi!", false},
      {"<13>{TIME} box: hi", "<13>" + format("%b %e %H:%M:%S", t + 5) + " box: hi", false},
      {"<13>{TIME} {SHORT} x", "<13>" + rfc3164 + " box x", true},
      {"<13>1 {ISO} {HOST} x", "<13>1 " + iso + " box.jotter.test x", true},
      {"<13>1 {ISO} {HOST} x",
       "<13>1 " + iso.substr(0, 20) + "12345" + isooffset(t) + " box.jotter.test x", false},
      {"a {SD} b", "a [timeQuality tzKnown=\"1\"] b", true},
      {"a {SD} b", "a - b", false},
      {"a {SD} b", "a [] b", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tmpl) + " vs " + r.actual);
    EXPECT_EQ(fits(r.tmpl, r.actual, t, names), r.fits);
  }
  EXPECT_EQ(messagetexts({"<12>one\0"s, "<30>two\0<11>three"s, "plain"}),
            (std::vector<std::string> {"one", "", "two", "three", "plain"}));
}

TEST(ClientLogEntries, EntriesKeepTheirOwnLineFeedsAndEmptyTexts) {
  std::optional<std::vector<Entry>> e = fileentries(
      "2023-11-14 22.13.20 one\n2023-11-14 22.13.20 \n2023-11-14 22.13.21 two\n\n"
      "2023-11-14 22.13.21 last\n");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 4u);
  EXPECT_EQ((*e)[0].text, "one");
  EXPECT_EQ((*e)[1].text, "");
  EXPECT_EQ((*e)[2].text, "two\n");
  EXPECT_EQ((*e)[3].text, "last");
  EXPECT_FALSE(fileentries("2023-11-14 22.13.20 no line end"));
  EXPECT_FALSE(fileentries("text without a stamp\n"));
}

}  // namespace
