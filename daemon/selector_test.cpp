// selector_test.cpp -- cfline and namecode on literal lines: the masks and
// kind each line gives, the files it opens (and those it must not), the
// faults it reports, and input that is long, odd or binary.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"

namespace {

// ==== Helpers ==============================================================

// A run of equal mask bytes: facility indexes from..to hold value.
struct Span {
  int from, to;
  uint8_t value;
};
using Masks = std::vector<Span>;
using MaskBytes = std::array<uint8_t, kNumMasks>;

MaskBytes expand(const Masks& spans) {
  MaskBytes m {};
  for (const Span& s : spans)
    for (int i = s.from; i <= s.to; i++) m[static_cast<size_t>(i)] = s.value;
  return m;
}

MaskBytes masksof(const logdest* d) {
  MaskBytes m {};
  memcpy(m.data(), d->levelmask, kNumMasks);
  return m;
}

std::string showmasks(const MaskBytes& m) {
  std::string s;
  char b[8];
  for (uint8_t v : m) {
    snprintf(b, sizeof b, "%02x ", v);
    s += b;
  }
  return s;
}

const Masks kNone = {};
Masks every(uint8_t v) { return {{0, 23, v}}; }  // the facility wildcard
Masks one(int fac, uint8_t v) { return {{fac, fac, v}}; }

std::string replaceall(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The texts (after "jotterd: ") of the error reports in a capture file.
std::vector<std::string> reportsin(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    const std::string head = "jotterd: ";
    if (line.size() >= kStampLen + 1 + head.size() &&
        line.compare(kStampLen + 1, head.size(), head) == 0)
      out.push_back(line.substr(kStampLen + 1 + head.size()));
    else
      out.push_back("<not a report: " + line + ">");
    at = end + 1;
  }
  return out;
}

// Every test parses into a record at the tail of destlist, behind a record
// that captures the daemon's error reports (syslog, every level) in a file
// outside the test's directory. The test's directory is the working
// directory, so relative actions land there; the console is a pty.
class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetdaemon();
    ASSERT_GE(con.slave, 0) << "no pty";
    setenv(kConsoleEnv, con.name.c_str(), 1);
    inetinuse = 1;
    logport = htons(514);
    MaskBytes syslogonly {};
    syslogonly[5] = 0xff;
    capture = addfile(aux.file("reports"), syslogonly.data());
    ASSERT_NE(getcwd(oldcwd, sizeof oldcwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(oldcwd), 0);
    unsetenv(kConsoleEnv);
    resetdaemon();
  }

  std::string inside(const std::string& s) const { return replaceall(s, "$D", dir.path); }

  // cfline on line ("$D" standing for the test directory), with a stale
  // error number that no report may carry.
  logdest* parse(const std::string& line) {
    logdest* d = addrecord();
    errno = EIO;
    cfline(inside(line).c_str(), d);
    return d;
  }
  std::vector<std::string> reports() const { return reportsin(readfile(aux.file("reports"))); }

  TempDir dir;  // working directory: what the actions create
  TempDir aux;  // the capture file
  Pty con;
  logdest* capture = nullptr;
  char oldcwd[PATH_MAX] {};
};

// ==== The table of lines ===================================================

struct Row {
  std::string line;  // "$D" is the test directory
  Kind kind;
  Masks masks;
  std::string where;    // path (FILE, TTY) or hostname, "" for neither
  std::string report;   // the one fault reported (after "jotterd: "), "" for none
  std::string created;  // the one file made in the test directory, "" for none
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << "line \"";
  for (unsigned char c : r.line.substr(0, 80)) {
    if (c == '\t')
      *os << "\\t";
    else if (c < 0x20 || c >= 0x7f)
      *os << "\\x" << std::hex << int(c) << std::dec;
    else
      *os << c;
  }
  *os << (r.line.size() > 80 ? "...\"" : "\"");
}

const char* kUnknownLevel = "unknown priority name \"";
const char* kUnknownFac = "unknown facility name \"";

// A fault text as cfline composes it: in 112 bytes, the terminator included.
std::string cutfault(const std::string& text) { return text.substr(0, kFaultMax - 1); }

std::vector<Row> linerows() {
  const Kind F = Kind::FILE, T = Kind::TTY, U = Kind::UNUSED, W = Kind::FORW;
  const std::string x = "$D/x";
  std::vector<Row> rows = {
      // The lines of the built-in configuration.
      {"*.ERR\t/CON", T, every(0xf0), "/CON", "", ""},
      {"*.PANIC\t*", U, every(0x80), "", "", ""},
      // Lists, separators and names.
      {"*.info;mail.none;news.none\t\\var\\log\\messages",
       F,
       {{0, 23, 0xfe}, {2, 2, 0}, {7, 7, 0}},
       "\\var\\log\\messages",
       "",
       "\\var\\log\\messages"},
      {"mail.info,news.err\t" + x, F, {{2, 2, 0xfe}, {7, 7, 0xf0}}, x, "", "x"},
      {"mail,news.info\t" + x, F, {{2, 2, 0xfe}, {7, 7, 0xfe}}, x, "", "x"},
      {"mail,,news.info\t" + x, F, {{2, 2, 0xfe}, {7, 7, 0xfe}}, x, "", "x"},
      {"mail.info,,;;news.err\t" + x, F, {{2, 2, 0xfe}, {7, 7, 0xf0}}, x, "", "x"},
      {"auth,security.notice\t" + x, F, one(4, 0xfc), x, "", "x"},
      {"user.warning\t\t" + x, F, one(1, 0xf8), x, "", "x"},
      {"kern,daemon.=debug\t@localhost", W, {{0, 0, 0x01}, {3, 3, 0x01}}, "localhost", "", ""},
      {"mark.info\tc:\\log\\marks", F, one(24, 0xfe), "c:\\log\\marks", "", "c:\\log\\marks"},
      {"16.info\t" + x, F, one(2, 0xfe), x, "", "x"},
      {"192.info\t" + x, F, one(24, 0xfe), x, "", "x"},
      {"72.info\t" + x, F, one(9, 0xfe), x, "", "x"},
      {"199.info\t" + x, F, one(24, 0xfe), x, "", "x"},
      {"MAIL.Info\t" + x, F, one(2, 0xfe), x, "", "x"},
      {"mail.none;mail.info\t" + x, F, one(2, 0xfe), x, "", "x"},
      {"mail.info;mail.none\t" + x, F, kNone, x, "", "x"},
      {"*.emerg;*.none\t" + x, F, kNone, x, "", "x"},
      {"*.*;mail.=none\t" + x, F, {{0, 23, 0xff}, {2, 2, 0}}, x, "", "x"},
      {"local7.debug\toperator", U, one(23, 0xff), "", "", ""},
      {"mail.info", U, one(2, 0xfe), "", "", ""},
      // Spaces and separators in odd places.
      {"mail, news.info " + x, U, kNone, "", std::string(kUnknownLevel) + "\"", ""},
      {"mail.info; news.err " + x, U, one(2, 0xfe), "", "", ""},
      {"mail.info ;news.err " + x, U, one(2, 0xfe), "", "", ""},
      {"mail;news.info " + x, F, one(2, 0xfe), x, "", "x"},
      {"\tmail.info\t" + x, U, kNone, "", "", ""},
      {" " + x, F, kNone, x, "", "x"},
      {"mail\t" + x, U, kNone, "", std::string(kUnknownLevel) + "\"", ""},
      {"mail.\t" + x, U, kNone, "", std::string(kUnknownLevel) + "\"", ""},
      {"mail.*x\t" + x, F, one(2, 0xff), x, "", "x"},
      {"*x.info\t" + x, F, every(0xfe), x, "", "x"},
      {"mail.info*\t" + x, U, kNone, "", std::string(kUnknownLevel) + "info*\"", ""},
      {".info\t" + x, F, kNone, x, "", "x"},
      {",mail.info\t" + x, U, kNone, "", std::string(kUnknownFac) + "\"", ""},
      {"mail..info\t" + x, U, kNone, "", std::string(kUnknownLevel) + ".info\"", ""},
      // Faults end the line; what came before the fault stays.
      {"bogus.info\t" + x, U, kNone, "", std::string(kUnknownFac) + "bogus\"", ""},
      {"mail.bogus\t" + x, U, kNone, "", std::string(kUnknownLevel) + "bogus\"", ""},
      {"mail.info;news.err;bogus.info\t" + x,
       U,
       {{2, 2, 0xfe}, {7, 7, 0xf0}},
       "",
       std::string(kUnknownFac) + "bogus\"",
       ""},
      {"mail.info,bogus.err\t" + x, U, one(2, 0xfe), "", std::string(kUnknownFac) + "bogus\"", ""},
      {"200.info\t" + x, U, kNone, "", std::string(kUnknownFac) + "200\"", ""},
      {"1023.info\t" + x, U, kNone, "", std::string(kUnknownFac) + "1023\"", ""},
      {"99999999999.info\t" + x, U, kNone, "", std::string(kUnknownFac) + "99999999999\"", ""},
      // Levels by number and by "=".
      {"mail.16\t" + x, F, kNone, x, "", "x"},
      {"mail.debug;mail.16\t" + x, F, kNone, x, "", "x"},
      {"mail.=16\t" + x, F, kNone, x, "", "x"},
      {"mail.3x\t" + x, F, one(2, 0xf0), x, "", "x"},
      {"mail.007\t" + x, F, one(2, 0xff), x, "", "x"},
      {"mail.8\t" + x, U, kNone, "", std::string(kUnknownLevel) + "8\"", ""},
      {"mail.17\t" + x, U, kNone, "", std::string(kUnknownLevel) + "17\"", ""},
      {"mail.=\t" + x, U, kNone, "", std::string(kUnknownLevel) + "=\"", ""},
      {"mail.=8\t" + x, U, kNone, "", std::string(kUnknownLevel) + "=8\"", ""},
      {"mail.=*\t" + x, U, kNone, "", std::string(kUnknownLevel) + "=*\"", ""},
      // Actions.
      {"mail.info\t" + x + " # note", F, one(2, 0xfe), x + " # note", "", "x # note"},
      {"mail.info\tcon", U, one(2, 0xfe), "", "", ""},
      {"mail.info\tCON", T, one(2, 0xfe), "CON", "", ""},
      {"mail.info\t/CON", T, one(2, 0xfe), "/CON", "", ""},
      {"mail.info\t/CON/x", U, one(2, 0xfe), "/CON/x", "/CON/x: No such file or directory", ""},
      {"mail.info\tCONSOLE", U, one(2, 0xfe), "", "", ""},
      {"mail.info\t\\log", F, one(2, 0xfe), "\\log", "", "\\log"},
      {"mail.info\tZ:", F, one(2, 0xfe), "Z:", "", "Z:"},
      {"mail.info\t1:x", U, one(2, 0xfe), "", "", ""},
      {"mail.info\t:x", U, one(2, 0xfe), "", "", ""},
      {"mail.info\t$D/none/x", U, one(2, 0xfe), "$D/none/x", "$D/none/x: No such file or directory",
       ""},
      {"mail.info\t@", U, one(2, 0xfe), "", "Error resolving hostname", ""},
      // Held, to be looked up again at every tick; an empty name never resolves.
      {"mail.info\t@" + std::string(100, 'h'), W, one(2, 0xfe), std::string(100, 'h'),
       "Error resolving hostname", ""},
      {"mail.info\t@" + std::string(120, 'h'), W, one(2, 0xfe), std::string(120, 'h'),
       "Error resolving hostname", ""},
      {"mail.info\t@" + std::string(121, 'h'), U, one(2, 0xfe), "",
       "@" + std::string(121, 'h') + ": File name too long", ""},
      // Binary bytes.
      {"mail.info\x01\t" + x, U, kNone, "", std::string(kUnknownLevel) + "info\x01\"", ""},
      {"\xffmail.info\t" + x, U, kNone, "", std::string(kUnknownFac) + "\xffmail\"", ""},
      {"mail.info\t$D/\x01\xfe\x7f", F, one(2, 0xfe), "$D/\x01\xfe\x7f", "", "\x01\xfe\x7f"},
      // Names longer than every buffer.
      {std::string(2000, 'a') + ".info\t" + x, U, kNone, "",
       cutfault(kUnknownFac + std::string(2000, 'a')), ""},
      {"16" + std::string(2000, 'x') + ".info\t" + x, U, kNone, "",
       cutfault(kUnknownFac + ("16" + std::string(2000, 'x'))), ""},
      {"mail." + std::string(40, 'i') + "\t" + x, U, kNone, "",
       std::string(kUnknownLevel) + std::string(40, 'i') + "\"", ""},
      {"mail.3" + std::string(2000, 'x') + "\t" + x, U, kNone, "",
       cutfault(kUnknownLevel + ("3" + std::string(2000, 'x'))), ""},
      {"mail.*" + std::string(3000, 'y') + "\t" + x, F, one(2, 0xff), x, "", "x"},
      {"*" + std::string(3000, 'z') + ".info\t" + x, F, every(0xfe), x, "", "x"},
  };
  // Every level by number, plain and with "=".
  for (int level = 0; level <= 7; level++) {
    auto plain = static_cast<uint8_t>((0xff << (7 - level)) & 0xff);
    auto single = static_cast<uint8_t>(1 << (7 - level));
    rows.push_back({"mail." + std::to_string(level) + "\t" + x, F, one(2, plain), x, "", "x"});
    rows.push_back({"mail.=" + std::to_string(level) + "\t" + x, F, one(2, single), x, "", "x"});
  }
  // Every level by name, plain and with "=".
  const std::pair<const char*, int> names[] = {
      {"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2}, {"err", 3},  {"error", 3},
      {"warn", 4},  {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7}};
  for (auto [name, level] : names) {
    auto plain = static_cast<uint8_t>((0xff << (7 - level)) & 0xff);
    auto single = static_cast<uint8_t>(1 << (7 - level));
    rows.push_back({std::string("news.") + name + "\t" + x, F, one(7, plain), x, "", "x"});
    rows.push_back({std::string("news.=") + name + "\t" + x, F, one(7, single), x, "", "x"});
  }
  return rows;
}

class LineTable : public SelectorTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LineTable, KindMasksFilesAndReports) {
  const Row& r = GetParam();
  logdest* d = parse(r.line);
  EXPECT_EQ(static_cast<int>(d->kind), static_cast<int>(r.kind)) << kindname(d);
  EXPECT_EQ(showmasks(masksof(d)), showmasks(expand(r.masks)));
  std::string where = inside(r.where);
  if (d->kind == Kind::FORW || r.line.find("\t@") != std::string::npos) {
    EXPECT_EQ(std::string(d->forw.hostname), where);
  } else {
    EXPECT_EQ(std::string(d->path), where);
  }
  if (d->kind == Kind::FILE || d->kind == Kind::TTY) {
    EXPECT_GE(d->fd, 0);
    EXPECT_GE(fcntl(d->fd, F_GETFL), 0) << "descriptor not open";
  }
  if (d->kind == Kind::TTY) {
    EXPECT_TRUE(isatty(d->fd));
  }
  std::vector<std::string> want;
  if (!r.report.empty()) want.push_back(inside(r.report));
  EXPECT_EQ(reports(), want);
  std::set<std::string> made;
  if (!r.created.empty()) made.insert(r.created);
  EXPECT_EQ(listdir(dir.path), made);
  EXPECT_EQ(d->next, nullptr);
  EXPECT_EQ(capture->next, d) << "the record stays in the list";
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTable, ::testing::ValuesIn(linerows()));

// ==== Records ==============================================================

// cfline makes a fresh record of whatever it is given, link excepted.
TEST_F(SelectorTest, ClearsTheRecordButKeepsItsLink) {
  logdest* d = addrecord();
  logdest* after = addrecord();
  memset(d, 0xab, sizeof *d);
  d->next = after;
  cfline("mail.info\toperator", d);
  logdest want {};
  want.next = after;
  want.levelmask[2] = 0xfe;
  EXPECT_EQ(memcmp(d, &want, sizeof want), 0);
}

TEST_F(SelectorTest, FileOpensForAppendWithItsSize) {
  writefile(dir.file("x"), std::string(123, 'a'));
  mode_t old = umask(0);
  logdest* d = parse("*.*\t$D/x");
  logdest* fresh = parse("*.*\t$D/y");
  umask(old);
  ASSERT_EQ(d->kind, Kind::FILE);
  EXPECT_EQ(d->filesize, 123);
  int fl = fcntl(d->fd, F_GETFL);
  EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
  EXPECT_NE(fl & O_APPEND, 0);
  ASSERT_EQ(fresh->kind, Kind::FILE);
  EXPECT_EQ(fresh->filesize, 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The process umask still applies.
  old = umask(077);
  parse("*.*\t$D/z");
  umask(old);
  ASSERT_EQ(stat(dir.file("z").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SelectorTest, ForwardTargetAddress) {
  logport = htons(5140);
  logdest* d = parse("*.*\t@127.0.0.9");
  ASSERT_EQ(d->kind, Kind::FORW);
  EXPECT_STREQ(d->forw.hostname, "127.0.0.9");
  sockaddr_in want {};
  want.sin_family = AF_INET;
  want.sin_port = htons(5140);
  want.sin_addr.s_addr = inet_addr("127.0.0.9");
  EXPECT_EQ(memcmp(&d->forw.addr, &want, sizeof want), 0);
  EXPECT_TRUE(reports().empty());
}

// "@host:port" sends to that port instead; a port is 1 to 65535, and a
// line with any other is refused with a report.
TEST_F(SelectorTest, ForwardTargetPort) {
  logport = htons(514);
  struct Row {
    const char* line;
    int port;  // 0: refused
  };
  const Row rows[] = {
      {"*.*\t@127.0.0.9:5140", 5140},   {"*.*\t@127.0.0.9:1", 1},
      {"*.*\t@127.0.0.9:65535", 65535}, {"*.*\t@127.0.0.9:0", 0},
      {"*.*\t@127.0.0.9:65536", 0},     {"*.*\t@127.0.0.9:", 0},
      {"*.*\t@127.0.0.9:-1", 0},        {"*.*\t@127.0.0.9:51 ", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    size_t before = reports().size();
    logdest* d = parse(r.line);
    std::vector<std::string> told = reports();
    if (r.port == 0) {
      EXPECT_EQ(d->kind, Kind::UNUSED);
      ASSERT_EQ(told.size(), before + 1) << ::testing::PrintToString(told);
      EXPECT_EQ(told.back(), std::string("bad port in \"") + strchr(r.line, '@') + "\"");
      continue;
    }
    ASSERT_EQ(d->kind, Kind::FORW);
    EXPECT_STREQ(d->forw.hostname, strchr(r.line, '@') + 1);
    EXPECT_EQ(ntohs(d->forw.addr.sin_port), r.port);
    EXPECT_EQ(d->forw.addr.sin_addr.s_addr, inet_addr("127.0.0.9"));
    EXPECT_EQ(told.size(), before);
    d->kind = Kind::UNUSED;  // the next rows' reports are not sent
  }
}

TEST_F(SelectorTest, ForwardIgnoredWithoutUdpSocket) {
  inetinuse = 0;
  logdest* d = parse("kern,daemon.=debug\t@localhost");
  EXPECT_EQ(d->kind, Kind::UNUSED);
  EXPECT_STREQ(d->forw.hostname, "");
  EXPECT_EQ(d->levelmask[0], 0x01);
  EXPECT_TRUE(reports().empty());
}

// The console names stand for the console device; nothing named CON is
// ever made, whatever the device turns out to be.
TEST_F(SelectorTest, ConsoleNamesOpenTheDeviceOnly) {
  bool rootcon = access("/CON", F_OK) == 0;
  std::string file = aux.file("console-file");
  writefile(file, "");
  setenv(kConsoleEnv, file.c_str(), 1);
  logdest* d = parse("*.err\t/CON");
  EXPECT_EQ(d->kind, Kind::FILE);  // a plain file as console: no terminal
  EXPECT_STREQ(d->path, "/CON");
  setenv(kConsoleEnv, aux.file("missing-console").c_str(), 1);
  logdest* gone = parse("*.err\tCON");
  logdest* gone2 = parse("*.err\t/CON");
  EXPECT_EQ(gone->kind, Kind::UNUSED);
  EXPECT_EQ(gone2->kind, Kind::UNUSED);
  EXPECT_EQ(reports(), (std::vector<std::string> {"CON: No such file or directory",
                                                  "/CON: No such file or directory"}));
  EXPECT_NE(access(aux.file("missing-console").c_str(), F_OK), 0);
  EXPECT_TRUE(listdir(dir.path).empty());
  if (!rootcon) {
    EXPECT_NE(access("/CON", F_OK), 0) << "a file /CON was made";
  }
}

// Without JOTTERD_CONSOLE (or with it empty) the console is the process's
// own terminal, /dev/tty; a process without one cannot open it.
TEST_F(SelectorTest, ConsoleDefaultsToTheProcessTerminal) {
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // no controlling terminal from here on
    unsetenv(kConsoleEnv);
    logdest* unset = parse("*.err\t/CON");
    setenv(kConsoleEnv, "", 1);
    logdest* empty = parse("*.err\tCON");
    std::vector<std::string> want {"/CON: No such device or address",
                                   "CON: No such device or address"};
    _exit(unset->kind == Kind::UNUSED && empty->kind == Kind::UNUSED && reports() == want ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(listdir(dir.path).empty());
}

// A FIFO without a reader fails to open at once instead of holding up the
// load; with a reader it is a destination whose writes block as usual. The
// parse runs in a child so that a blocking open fails the test, not hangs it.
TEST_F(SelectorTest, FifoWithoutReaderDoesNotHoldTheLoad) {
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logdest* d = parse("*.*\t$D/fifo");
    std::vector<std::string> want {fifo + ": No such device or address"};
    _exit(d->kind == Kind::UNUSED && reports() == want ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; i++) usleep(10000);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the open of a FIFO without reader blocked";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not reported as expected";

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  logdest* d = parse("*.*\t$D/fifo");
  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_NE(fcntl(d->fd, F_GETFL) & O_NONBLOCK, 0) << "a full pipe must not hold the daemon";
  close(reader);
}

// ==== Long actions =========================================================

TEST_F(SelectorTest, PathAsLongAsTheFieldOpens) {
  std::string p = longpath(dir.path, kPathMax);
  ASSERT_EQ(p.size(), 659u);
  logdest* d = parse("*.*\t" + p);
  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_EQ(std::string(d->path), p);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(access(p.c_str(), F_OK), 0);
}

TEST_F(SelectorTest, PathLongerThanTheFieldIsRefusedNotCut) {
  std::string p = longpath(dir.path, kPathMax + 1);
  ASSERT_EQ(p.size(), 660u);
  logdest* d = parse("*.*\t" + p);
  EXPECT_EQ(d->kind, Kind::UNUSED);
  EXPECT_STREQ(d->path, "");
  EXPECT_EQ(reports(), std::vector<std::string> {p + ": File name too long"});
  EXPECT_NE(access(p.c_str(), F_OK), 0);
  EXPECT_NE(access(p.substr(0, kPathMax).c_str(), F_OK), 0) << "opened under a cut name";
}

// Far beyond every buffer: the report is cut, nothing else is touched.
TEST_F(SelectorTest, HugeActionIsRefused) {
  std::string p = "$D/" + std::string(5000, 'q');
  logdest* d = parse("*.*\t" + p);
  EXPECT_EQ(d->kind, Kind::UNUSED);
  std::vector<std::string> got = reports();
  ASSERT_EQ(got.size(), 1u);
  std::string whole = "jotterd: " + inside(p);
  EXPECT_EQ("jotterd: " + got[0], whole.substr(0, kReportMax - 1));
  EXPECT_TRUE(listdir(dir.path).empty());
  logdest* h = parse("*.*\t@" + std::string(5000, 'h'));
  EXPECT_EQ(h->kind, Kind::UNUSED);
  EXPECT_STREQ(h->forw.hostname, "");
}

// ==== namecode =============================================================

struct Code {
  std::string name;
  bool facility;  // which table
  int value;
};

void PrintTo(const Code& c, std::ostream* os) {
  *os << (c.facility ? "facility \"" : "priority \"") << c.name.substr(0, 50)
      << (c.name.size() > 50 ? "...\"" : "\"") << " -> " << c.value;
}

class NameCode : public ::testing::TestWithParam<Code> {};

TEST_P(NameCode, Value) {
  const Code& c = GetParam();
  EXPECT_EQ(namecode(c.name.c_str(), c.facility ? facilitynames : prioritynames), c.value);
}

// Every row of both tables, in their order.
INSTANTIATE_TEST_SUITE_P(
    TableRows, NameCode,
    ::testing::Values(Code {"alert", false, 1}, Code {"crit", false, 2}, Code {"debug", false, 7},
                      Code {"emerg", false, 0}, Code {"err", false, 3}, Code {"error", false, 3},
                      Code {"info", false, 6}, Code {"none", false, 16}, Code {"notice", false, 5},
                      Code {"panic", false, 0}, Code {"warn", false, 4}, Code {"warning", false, 4},
                      Code {"auth", true, 32}, Code {"cron", true, 120}, Code {"daemon", true, 24},
                      Code {"kern", true, 0}, Code {"lpr", true, 48}, Code {"mail", true, 16},
                      Code {"mark", true, 192}, Code {"news", true, 56},
                      Code {"security", true, 32}, Code {"syslog", true, 40},
                      Code {"user", true, 8}, Code {"uucp", true, 64}, Code {"local0", true, 128},
                      Code {"local1", true, 136}, Code {"local2", true, 144},
                      Code {"local3", true, 152}, Code {"local4", true, 160},
                      Code {"local5", true, 168}, Code {"local6", true, 176},
                      Code {"local7", true, 184}));

INSTANTIATE_TEST_SUITE_P(AnyCase, NameCode,
                         ::testing::Values(Code {"MAIL", true, 16}, Code {"Mail", true, 16},
                                           Code {"LoCaL7", true, 184}, Code {"SECURITY", true, 32},
                                           Code {"ERR", false, 3}, Code {"Warning", false, 4},
                                           Code {"NONE", false, 16}, Code {"PaNiC", false, 0}));

// A leading number is its own value in either table; what follows is ignored.
INSTANTIATE_TEST_SUITE_P(Numbers, NameCode,
                         ::testing::Values(Code {"0", false, 0}, Code {"7", false, 7},
                                           Code {"16", false, 16}, Code {"3x", false, 3},
                                           Code {"007", false, 7}, Code {"16.5", true, 16},
                                           Code {"192", true, 192}, Code {"1023", true, 1023},
                                           Code {"2147483647", true, INT_MAX},
                                           Code {"99999999999999", true, INT_MAX},
                                           Code {"8mail", true, 8}));

// Nothing else matches: not near misses, not the other table's names, not
// blanks, signs, wildcards, bytes beyond ASCII or over-long names.
INSTANTIATE_TEST_SUITE_P(
    Unknown, NameCode,
    ::testing::Values(Code {"", true, -1}, Code {"", false, -1}, Code {"mai", true, -1},
                      Code {"maill", true, -1}, Code {"mail ", true, -1}, Code {" mail", true, -1},
                      Code {"ma il", true, -1}, Code {"info", true, -1}, Code {"mail", false, -1},
                      Code {"mark", false, -1}, Code {"-1", false, -1}, Code {"+3", false, -1},
                      Code {"*", true, -1}, Code {"=info", false, -1}, Code {"info*", false, -1},
                      Code {"m\xc3\xa4il", true, -1}, Code {"\xff", true, -1},
                      Code {"MAIL\xff", true, -1}, Code {std::string(39, 'a'), true, -1},
                      Code {std::string(40, 'a'), true, -1},
                      Code {"mail" + std::string(40, ' '), true, -1},
                      Code {std::string(5000, 'E'), false, -1}));

}  // namespace
