// writer_test.cpp -- emitentry: the entry line of files, terminals and the
// console, the choice of entry text, size accounting and the rotation
// threshold, the forwarded datagram, and every failure path with its report.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"

namespace {

constexpr char kStamp[] = "2001-02-03 04.05.06";
const std::string kReportStamp = "2023-11-14 22.13.20";  // kT0: reports are routed afresh

class WriterTest : public ::testing::Test {
 protected:
  TempDir dir;
  logdest* sink = nullptr;  // takes the daemon's reports
  void SetUp() override { fresh(); }
  void TearDown() override {
    unsetenv(kConsoleEnv);
    resetdaemon();
  }
  // A clean daemon with a sink for reports in front of the destinations.
  void fresh() {
    resetdaemon();
    now = kT0 + 5;
    std::array<uint8_t, kNumMasks> m {};
    m[5] = 0x10;                       // syslog.err
    unlink(dir.file("sink").c_str());  // each fresh daemon reads its own reports
    sink = addfile(dir.file("sink"), m.data());
  }
  std::string reports() const { return readfile(dir.file("sink")); }
  static std::string report(const std::string& text) { return kReportStamp + " " + text + "\n"; }

  static logdest* prepare(logdest* d) {
    snprintf(d->laststamp, sizeof d->laststamp, "%s", kStamp);
    snprintf(d->lasttext, sizeof d->lasttext, "saved");
    d->lastlen = 5;
    d->lastpri = 30;
    return d;
  }
  logdest* file(const std::string& name) {
    logdest* d = addfile(dir.file(name));
    return prepare(d);
  }
  // A TTY (or CONSOLE) record on path, holding its own descriptor.
  static logdest* terminal(const char* path, Kind kind = Kind::TTY, int flags = O_WRONLY) {
    logdest* d = addrecord();
    d->kind = kind;
    snprintf(d->path, sizeof d->path, "%s", path);
    d->fd = static_cast<int16_t>(openpath(path, flags, 0));
    return prepare(d);
  }
  static logdest* forw(const sockaddr_in& to) {
    logdest* d = addrecord();
    d->kind = Kind::FORW;
    snprintf(d->forw.hostname, sizeof d->forw.hostname, "peer");
    d->forw.addr = to;
    return prepare(d);
  }
};

// One entry is the stamp, a blank, the text and the line end; a FILE
// counts every byte written.
TEST_F(WriterTest, EntryLayouts) {
  struct Row {
    Kind kind;
    const char* text;
    const char* line;
  };
  const Row rows[] = {
      {Kind::FILE, "backup: done", "2001-02-03 04.05.06 backup: done\n"},
      {Kind::FILE, "", "2001-02-03 04.05.06 \n"},
      {Kind::FILE, "%n%s%x%d\r\x1b", "2001-02-03 04.05.06 %n%s%x%d\r\x1b\n"},
      {Kind::TTY, "backup: done", "2001-02-03 04.05.06 backup: done\r\n"},
      {Kind::TTY, "", "2001-02-03 04.05.06 \r\n"},
      {Kind::CONSOLE, "backup: done", "2001-02-03 04.05.06 backup: done\r\n"},
      {Kind::CONSOLE, "", "2001-02-03 04.05.06 \r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << kindnames[static_cast<size_t>(r.kind)] << " '" << r.text << "'");
    fresh();
    std::string got;
    if (r.kind == Kind::FILE) {
      writefile(dir.file("a"), "old\n");
      logdest* d = file("a");
      ASSERT_EQ(d->filesize, 4);
      emitentry(d, r.text);
      got = readfile(dir.file("a")).substr(4);
      EXPECT_EQ(d->filesize, static_cast<int32_t>(4 + strlen(r.line)));
    } else {
      Pty pty;
      ASSERT_FALSE(pty.name.empty());
      setenv(kConsoleEnv, pty.name.c_str(), 1);
      logdest* d = terminal(r.kind == Kind::CONSOLE ? consname : pty.name.c_str(), r.kind);
      ASSERT_GE(d->fd, 0);
      emitentry(d, r.text);
      got = pty.drain();
    }
    EXPECT_EQ(got, r.line);
    EXPECT_EQ(got.size(), strlen(r.text) + (r.kind == Kind::FILE ? 21 : 22));
    EXPECT_EQ(reports(), "");
  }
}

// With -H every line carries the sender's host after the stamp: the name
// that routing got for a UDP sender, this host's own for local messages,
// on files, terminals and the unconfigured console alike, repeat notices
// and long texts included.
TEST_F(WriterTest, SenderHostInEntries) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  setenv(kConsoleEnv, pty.name.c_str(), 1);
  hostinentry = 1;
  logdest* f = addfile(dir.file("h"));
  logdest* t = terminal(pty.name.c_str());
  memset(t->levelmask, 0xff, kMarkSlot);
  now = kT0;
  const std::string longtext(130, 'L');
  logmsg(13, "p: one", "pc7", 0);
  logmsg(13, "p: one", "pc7", 0);
  logmsg(13, "p: one", "pc7", 0);
  logmsg(13, longtext.c_str(), localhost, 0);
  const std::string s = kReportStamp;
  const std::string lines[] = {s + " pc7 p: one", s + " pc7 last message repeated 2 times",
                               s + " testhost " + longtext};
  std::string file;
  std::string tty;
  for (const std::string& l : lines) {
    file += l + "\n";
    tty += l + "\r\n";
  }
  EXPECT_EQ(readfile(dir.file("h")), file);
  EXPECT_EQ(pty.drain(), tty);
  EXPECT_EQ(f->filesize, static_cast<int32_t>(file.size()));
  configured = 0;  // the console while no configuration is loaded
  logmsg(13, "p: two", "gate", 0);
  EXPECT_EQ(pty.drain(), s + " gate p: two\r\n");
}

// The text given wins; without one, one pending repeat writes the saved
// text again and two or more write the notice. Every call stamps lastwrite
// and clears repeats.
TEST_F(WriterTest, EntryText) {
  struct Row {
    const char* text;
    int32_t repeats;
    const char* entry;
  };
  const Row rows[] = {
      {nullptr, 0, "saved"},
      {nullptr, 1, "saved"},
      {nullptr, 2, "last message repeated 2 times"},
      {nullptr, 3, "last message repeated 3 times"},
      {nullptr, 2147483647, "last message repeated 2147483647 times"},
      {"given", 2, "given"},
      {"", 5, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << (r.text ? r.text : "no text") << ", repeats " << r.repeats);
    fresh();
    unlink(dir.file("a").c_str());
    logdest* d = file("a");
    d->repeats = r.repeats;
    emitentry(d, r.text);
    EXPECT_EQ(readfile(dir.file("a")), std::string(kStamp) + " " + r.entry + "\n");
    EXPECT_EQ(d->repeats, 0);
    EXPECT_EQ(d->lastwrite, kT0 + 5);
  }
}

// A FILE rotates once its size is past size_log, after the entry that
// crossed the limit has gone into the old file.
TEST_F(WriterTest, SizeLimit) {
  struct Row {
    int32_t limit;
    size_t before;  // bytes in the file before the entry
    const char* text;
    bool rotates;
  };
  const Row rows[] = {
      {100000, 99979, "", false},  // exactly 100000 afterwards
      {100000, 99980, "", true},   // 100001
      {100, 0, "x", false},       {0, 0, "", true}, {-1, 0, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "size_log " << r.limit << ", " << r.before << " bytes before");
    fresh();
    size_log = r.limit;
    const std::string path = dir.file("r");
    unlink((path + ".0").c_str());
    const std::string old(r.before, 'o');
    writefile(path, old);
    logdest* d = file("r");
    emitentry(d, r.text);
    const std::string line = std::string(kStamp) + " " + r.text + "\n";
    EXPECT_EQ(d->kind, Kind::FILE);
    if (r.rotates) {
      EXPECT_EQ(readfile(path + ".0"), old + line);
      EXPECT_EQ(readfile(path), "");
      EXPECT_EQ(d->filesize, 0);
      size_log = kDefaultSizeLog;
      emitentry(d, "next");  // goes to the new file
      EXPECT_EQ(readfile(path), std::string(kStamp) + " next\n");
    } else {
      EXPECT_EQ(access((path + ".0").c_str(), F_OK), -1);
      EXPECT_EQ(readfile(path), old + line);
      EXPECT_EQ(d->filesize, static_cast<int32_t>(r.before + line.size()));
    }
  }
}

// A forwarded entry is one datagram "<pri>" + 15 stamp characters + " " +
// text, cut to 1024 bytes, sent from the daemon's UDP socket.
TEST_F(WriterTest, ForwardedDatagram) {
  const std::string head = "<30>2001-02-03 04.0 ";  // 20 bytes
  struct Row {
    int pri;
    std::string text;
    int32_t repeats;
    bool given;
    std::string dgram;
  };
  const Row rows[] = {
      {30, "backup: done", 0, true, "<30>2001-02-03 04.0 backup: done"},
      {30, "", 0, true, head},
      {13, "%n%s%x%d", 0, true, "<13>2001-02-03 04.0 %n%s%x%d"},
      {30, "", 0, false, head + "saved"},
      {30, "", 2, false, head + "last message repeated 2 times"},
      {30, std::string(1004, 'y'), 0, true, head + std::string(1004, 'y')},  // 1024 exactly
      {30, std::string(1005, 'y'), 0, true, head + std::string(1004, 'y')},
      {1023, std::string(1100, 'y'), 0, true, "<1023>2001-02-03 04.0 " + std::string(1002, 'y')},
  };
  UdpPeer peer;
  UdpPeer own;  // the daemon's UDP socket, its port known
  ASSERT_GE(own.fd, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "pri " << r.pri << ", " << r.text.size()
                                      << " characters, repeats " << r.repeats);
    fresh();
    inetsock = own.fd;
    logdest* d = forw(peer.addr);
    d->lastpri = r.pri;
    d->repeats = r.repeats;
    emitentry(d, r.given ? r.text.c_str() : nullptr);
    pollfd p {peer.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char buf[2048];
    sockaddr_in from {};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.dgram);
    EXPECT_EQ(from.sin_port, own.addr.sin_port) << "sent from the daemon's socket";
    EXPECT_EQ(d->kind, Kind::FORW);
    EXPECT_EQ(d->repeats, 0);
    EXPECT_EQ(d->lastwrite, kT0 + 5);
  }
  EXPECT_EQ(reports(), "");
}

// A send that fails switches the destination off and reports "sendto" with
// the send's error; nothing is sent to it afterwards.
TEST_F(WriterTest, FailedSend) {
  UdpPeer peer;
  UdpPeer marker;  // sends the end marker
  enum Sock { NONE, CLOSED, NOTSOCKET, LOCAL };
  struct Row {
    const char* what;
    Sock sock;  // what inetsock is
    int err;
  };
  const Row rows[] = {
      {"no UDP socket", NONE, EBADF},
      {"a closed socket", CLOSED, EBADF},
      {"not a socket", NOTSOCKET, ENOTSOCK},
      {"a local socket", LOCAL, EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    int fd = -1;
    if (r.sock == CLOSED) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      close(fd);
    } else if (r.sock == NOTSOCKET) {
      fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (r.sock == LOCAL) {
      fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    inetsock = fd;
    logdest* d = forw(peer.addr);
    d->repeats = 3;
    errno = 0;
    emitentry(d, "x");
    EXPECT_EQ(d->kind, Kind::UNUSED);
    EXPECT_EQ(d->repeats, 0);
    EXPECT_EQ(errno, 0);
    const std::string want = report(std::string("jotterd: sendto: ") + strerror(r.err));
    EXPECT_EQ(reports(), want);
    emitentry(d, "y");  // UNUSED now: nothing is sent, nothing reported
    EXPECT_EQ(reports(), want);
    if (r.sock == NOTSOCKET || r.sock == LOCAL) close(fd);
    ASSERT_EQ(sendto(marker.fd, "end", 3, 0, reinterpret_cast<const sockaddr*>(&peer.addr),
                     sizeof peer.addr),
              3);
    EXPECT_EQ(peer.receive(), "end");
  }
}

// A terminal whose descriptor went stale is reopened and gets the whole
// entry on the new descriptor.
TEST_F(WriterTest, StaleTerminalDescriptorIsReopened) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  logdest* d = terminal(pty.name.c_str(), Kind::TTY, O_RDONLY);  // writes fail: EBADF
  ASSERT_GE(d->fd, 0);
  int stale = d->fd;
  int fds = openfds();
  emitentry(d, "again");
  EXPECT_EQ(pty.drain(), std::string(kStamp) + " again\r\n");
  EXPECT_EQ(d->kind, Kind::TTY);
  EXPECT_EQ(fcntl(d->fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(openfds(), fds) << "the stale descriptor is closed, the new one kept (was " << stale
                            << ")";
  EXPECT_EQ(reports(), "");
}

// A terminal that hung up (EIO) is reopened by its path: the whole entry
// arrives on what the path names now, the console included.
TEST_F(WriterTest, HungUpTerminalIsReopened) {
  for (Kind kind : {Kind::TTY, Kind::CONSOLE}) {
    SCOPED_TRACE(kindnames[static_cast<size_t>(kind)]);
    fresh();
    Pty gone, replacement;
    ASSERT_FALSE(gone.name.empty());
    ASSERT_FALSE(replacement.name.empty());
    setenv(kConsoleEnv, replacement.name.c_str(), 1);
    logdest* d = terminal(gone.name.c_str(), kind);
    snprintf(d->path, sizeof d->path, "%s",
             kind == Kind::CONSOLE ? consname : replacement.name.c_str());
    close(gone.master);
    gone.master = -1;
    emitentry(d, "back");
    EXPECT_EQ(replacement.drain(), std::string(kStamp) + " back\r\n");
    EXPECT_EQ(d->kind, kind);
    EXPECT_EQ(reports(), "");
  }
}

// A reopen that fails switches the terminal off and reports the path with
// the reopen's error, not the write's.
TEST_F(WriterTest, TerminalThatCannotBeReopened) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  logdest* d = terminal(pty.name.c_str());
  close(pty.master);  // the slave's name goes with it
  pty.master = -1;
  ASSERT_EQ(access(pty.name.c_str(), F_OK), -1);
  int fds = openfds();
  emitentry(d, "x");
  EXPECT_EQ(d->kind, Kind::UNUSED);
  EXPECT_EQ(reports(), report("jotterd: " + pty.name + ": " + strerror(ENOENT)));
  EXPECT_EQ(openfds(), fds - 1) << "the record's descriptor is closed";
}

// Any other write error of a terminal switches the destination off at once
// and reports the path.
TEST_F(WriterTest, OtherWriteErrors) {
  for (Kind kind : {Kind::TTY, Kind::CONSOLE}) {
    SCOPED_TRACE(kindnames[static_cast<size_t>(kind)]);
    fresh();
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    logdest* d = terminal(pty.name.c_str(), kind);
    ASSERT_GE(d->fd, 0);
    failwrites(pty.name, ENOSPC);
    d->repeats = 2;
    int fds = openfds();
    emitentry(d, nullptr);
    EXPECT_EQ(d->kind, Kind::UNUSED);
    EXPECT_EQ(d->repeats, 0);
    const std::string want = report("jotterd: " + pty.name + ": No space left on device");
    EXPECT_EQ(reports(), want);
    EXPECT_EQ(openfds(), fds - 1);
    emitentry(d, "y");
    EXPECT_EQ(reports(), want);
  }
}

// A FILE write error that does not pass with time (a descriptor not open
// for writing, an I/O error) ends the destination as before: UNUSED, its
// descriptor closed, one report, and no tick brings it back.
TEST_F(WriterTest, FileErrorsThatDoNotPassEndTheDestination) {
  struct Row {
    const char* path;
    int flags;
    int err;
  };
  const Row rows[] = {{"read-only.log", O_RDONLY, EBADF}, {"/proc/self/mem", O_WRONLY, EIO}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    fresh();
    const bool own = r.path[0] != '/';  // a file of the test's, made here
    const std::string path = own ? dir.file(r.path) : r.path;
    if (own) writefile(path, "");
    logdest* d = terminal(path.c_str(), Kind::FILE, r.flags);
    ASSERT_GE(d->fd, 0);
    int fds = openfds();
    emitentry(d, "x");
    EXPECT_EQ(d->kind, Kind::UNUSED);
    EXPECT_FALSE(d->held);
    const std::string want = report("jotterd: " + path + ": " + strerror(r.err));
    EXPECT_EQ(reports(), want);
    EXPECT_EQ(openfds(), fds - 1);
    ontick(SIGALRM);
    alarm(0);
    emitentry(d, "y");
    EXPECT_EQ(d->kind, Kind::UNUSED);
    EXPECT_EQ(reports(), want);
  }
}

// A full file system holds a FILE: one report, the descriptor kept, nothing
// written (the report that reaches it is lost too) and nothing more
// reported, not even when a tick's try fails again. The first entry written
// after a tick says how many were lost.
TEST_F(WriterTest, FullFileIsHeldUntilATickAndSaysWhatItLost) {
  logdest* d = file("out.log");
  const std::string path = dir.file("out.log");
  failwrites(path, ENOSPC);
  const std::string held = report("jotterd: " + path + ": No space left on device");
  emitentry(d, "lost 1");  // and its report, routed to d as well
  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_TRUE(d->held);
  EXPECT_EQ(reports(), held);
  emitentry(d, "lost 3");
  ontick(SIGALRM);  // lets d try again: the disk is still full
  alarm(0);
  EXPECT_FALSE(d->held);
  emitentry(d, "lost 4");
  EXPECT_TRUE(d->held);
  EXPECT_EQ(reports(), held) << "an outage is reported once";
  failwrites(path, 0);  // room again
  emitentry(d, "held still");
  EXPECT_EQ(d->unwritten, 5);
  ontick(SIGALRM);
  alarm(0);
  emitentry(d, "back");
  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_FALSE(d->held);
  EXPECT_EQ(d->unwritten, 0);
  const std::string back = "jotterd: " + path + ": resumed, 5 entries not written";
  EXPECT_EQ(reports(), held + report(back));
  // The report routed to d while it was held stamped it anew.
  EXPECT_EQ(readfile(path), report("back") + report(back));
}

// A line that fits only in part (the file system filled up in the middle
// of it; here the size limit of the process) is cut off again, so that no
// torn line stays, and the file is held as a full one.
TEST_F(WriterTest, LineThatDoesNotFitIsCutBack) {
  const std::string path = dir.file("cut.log");
  const std::string before(4096, 'o');
  ASSERT_TRUE(writefile(path, before));
  logdest* d = file("cut.log");
  rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldxfsz = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = before.size() + 10;  // the stamp fits, the rest does not
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  emitentry(d, "a line that is cut in its stamp");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldxfsz);
  EXPECT_EQ(readfile(path), before);
  EXPECT_EQ(d->filesize, static_cast<int32_t>(before.size()));
  EXPECT_TRUE(d->held);
  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_EQ(reports(), report("jotterd: " + path + ": No space left on device"));
}

// A send that fails for a reason that passes (here the refusal that a
// closed port sent back) holds the target: one report, nothing sent while
// held, and after a tick the next entry goes out with the count of lost ones.
TEST_F(WriterTest, RefusedSendIsHeldUntilATick) {
  UdpPeer peer;
  sockaddr_in closed {};
  {
    UdpPeer gone;  // a port that nobody holds once it is closed
    closed = gone.addr;
  }
  inetsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(inetsock, 0);
  ASSERT_EQ(connect(inetsock, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
  ASSERT_EQ(send(inetsock, "probe", 5, 0), 5);
  pollfd p {inetsock, POLLERR, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1) << "no refusal came back";
  logdest* d = forw(peer.addr);
  emitentry(d, "lost");
  EXPECT_EQ(d->kind, Kind::FORW);
  EXPECT_TRUE(d->held);
  const std::string held = report(std::string("jotterd: sendto: ") + strerror(ECONNREFUSED));
  EXPECT_EQ(reports(), held);
  emitentry(d, "lost too");
  EXPECT_EQ(peer.receive(200), "");
  ontick(SIGALRM);
  alarm(0);
  emitentry(d, "sent");
  EXPECT_EQ(peer.receive(), std::string("<30>") + std::string(kStamp, 15) + " sent");
  EXPECT_EQ(reports(), held + report("jotterd: sendto peer: resumed, 2 entries not sent"));
  close(inetsock);
  inetsock = -1;
}

// A device that fails with EIO however often it is reopened is given up
// after three reopen rounds and reported with the write's error. The
// process's own memory file plays it: it opens for writing every time, and
// writing at its offset 0, where nothing is mapped, fails with EIO. An
// inotify watch on it counts the reopens.
TEST_F(WriterTest, TerminalRetriesAreBounded) {
  constexpr const char* kFailing = "/proc/self/mem";
  int probe = open(kFailing, O_WRONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << kFailing << " cannot be opened for writing here";
  errno = 0;
  bool eio = write(probe, "x", 1) < 0 && errno == EIO;
  close(probe);
  if (!eio) GTEST_SKIP() << "writing " << kFailing << " at offset 0 does not fail with EIO here";
  logdest* d = terminal(kFailing);
  ASSERT_GE(d->fd, 0);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << strerror(errno);
  // Closes are watched too: the queue merges an event into an equal one before it.
  if (inotify_add_watch(watch, kFailing, IN_OPEN | IN_CLOSE_WRITE) < 0) {
    close(watch);
    GTEST_SKIP() << "no inotify watch on " << kFailing << ": " << strerror(errno);
  }
  int fds = openfds();
  emitentry(d, "x");
  int opens = 0;
  alignas(inotify_event) char buf[64 * 1024];
  ssize_t n;
  while ((n = read(watch, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;
         p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      opens += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
  }
  EXPECT_EQ(opens, 3) << "reopen rounds";  // the bound itself, not the constant that holds it
  EXPECT_EQ(d->kind, Kind::UNUSED);
  EXPECT_EQ(reports(), report(std::string("jotterd: ") + kFailing + ": " + strerror(EIO)));
  EXPECT_EQ(openfds(), fds - 1) << "every reopened descriptor is closed";
  close(watch);
}

// A held file or target tries again with the first entry a second after
// its last failure, not only at a tick: a try that fails costs one write
// (or send), and the first that succeeds ends the hold with the count.
// EDQUOT holds a file as ENOSPC does.
TEST_F(WriterTest, HeldDestinationTriesOnceASecond) {
  struct Row {
    const char* what;
    Kind kind;
    int err;
    const char* held;  // the report of the hold, after "jotterd: "
  };
  const Row rows[] = {
      {"file on a full disk", Kind::FILE, ENOSPC, "PATH: No space left on device"},
      {"file over quota", Kind::FILE, EDQUOT, "PATH: Disk quota exceeded"},
      {"target without a route", Kind::FORW, ENETUNREACH, "sendto: Network is unreachable"},
  };
  UdpPeer peer;
  UdpPeer own;  // the daemon's UDP socket
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    inetsock = own.fd;
    const std::string path = dir.file("out.log");
    unlink(path.c_str());
    logdest* d = row.kind == Kind::FILE ? file("out.log") : forw(peer.addr);
    memset(d->levelmask, 0xff, kMarkSlot);
    std::string held = row.held;
    if (row.kind == Kind::FILE) held.replace(0, 4, path);
    if (row.kind == Kind::FILE)
      failwrites(path, row.err);
    else
      failsends(row.err);
    const int calls = failedcalls();
    auto at = [&](int t, const char* text) {
      setclock(kT0 + t);
      logmsg(13, text, localhost, 0);
    };
    at(0, "lost 1");  // and the report of the hold, routed to d as well
    at(0, "lost 2");
    EXPECT_EQ(failedcalls() - calls, 1) << "held: no try within the second";
    at(1, "lost 3");  // a try that fails
    at(1, "lost 4");
    EXPECT_EQ(failedcalls() - calls, 2);
    failwrites("", 0);  // room again
    failsends(0);
    at(1, "lost 5");  // held still, for the rest of that second
    at(2, "written");
    EXPECT_FALSE(d->held);
    const std::string back = row.kind == Kind::FILE
                                 ? "jotterd: " + path + ": resumed, 6 entries not written"
                                 : "jotterd: sendto peer: resumed, 6 entries not sent";
    const std::string s2 = stampat(2);
    EXPECT_EQ(reports(), report("jotterd: " + held) + s2 + " " + back + "\n");
    if (row.kind == Kind::FILE) {
      EXPECT_EQ(readfile(path), s2 + " written\n" + s2 + " " + back + "\n");
    } else {
      EXPECT_EQ(peer.receive(), "<13>" + s2.substr(0, 15) + " written");
      EXPECT_EQ(peer.receive(), "<43>" + s2.substr(0, 15) + " " + back);
    }
    inetsock = -1;
  }
}

// ==== Devices that stall ===================================================

// The texts of the entries in out, lines "stamp text" ended by end; a line
// that is not whole shows as "<torn ...>".
std::vector<std::string> entrytexts(const std::string& out, const std::string& end) {
  std::vector<std::string> texts;
  for (size_t at = 0; at < out.size();) {
    size_t e = out.find(end, at);
    std::string line = out.substr(at, e == std::string::npos ? std::string::npos : e - at);
    bool whole = e != std::string::npos && line.size() > kStampLen && line[kStampLen] == ' ';
    texts.push_back(whole ? line.substr(kStampLen + 1) : "<torn " + line + ">");
    if (e == std::string::npos) break;
    at = e + end.size();
  }
  return texts;
}

// Everything fd gives without waiting, appended to out.
void readall(int fd, std::string& out) {
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
}

// A device that takes no more output never holds the writer: what it does
// not take waits whole in the record's buffer, the rest is counted, a tick
// says how many so far (once for each new loss, though the report goes to
// the device too), and when the device takes output again what waited goes
// out whole and in order, followed by the count. The devices: a terminal
// whose output was stopped (Ctrl-S), one that nobody reads (it takes some
// 18 kB, the last entry of it in part) and a FIFO that nobody reads.
TEST_F(WriterTest, DeviceThatStallsNeverHoldsTheWriter) {
  enum How { STOPPED, UNREAD, FIFO };
  struct Row {
    const char* what;
    How how;
    size_t pad;  // bytes of padding in each entry's text
  };
  const Row rows[] = {
      {"terminal whose output is stopped", STOPPED, 20},
      {"terminal that nobody reads", UNREAD, 900},
      {"FIFO that nobody reads", FIFO, 100},
  };
  constexpr int kCount = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    std::string path = pty.name;
    int readfd = pty.master;
    int fifo = -1;
    if (row.how == FIFO) {
      path = dir.file("fifo");
      unlink(path.c_str());
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      readfd = fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
    }
    logdest* d = addrecord();
    cfline(("*.*\t" + path).c_str(), d);  // every facility: the reports reach it too
    ASSERT_EQ(d->kind, row.how == FIFO ? Kind::FILE : Kind::TTY);
    if (row.how == STOPPED) {
      ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    }
    const std::string pad(row.pad, 'p');
    alarm(20);  // a writer that waits for the device ends the test here
    for (int i = 0; i < kCount; i++) {
      char text[32];
      snprintf(text, sizeof text, "entry %04d ", i);
      logmsg(13, (text + pad).c_str(), localhost, 0);
    }
    alarm(0);
    const int32_t lost = d->unwritten;
    EXPECT_GT(lost, 0);
    EXPECT_EQ(reports(), "");
    ontick(SIGALRM);
    ontick(SIGALRM);  // nothing more was lost: nothing more is said
    alarm(0);
    const std::string stopped = report("jotterd: " + path + ": output stopped, " +
                                       std::to_string(lost) + " entries not written");
    EXPECT_EQ(reports(), stopped);

    if (row.how == STOPPED) {
      ASSERT_EQ(tcflow(pty.slave, TCOON), 0);
    }
    std::string got;
    for (int round = 0; round < 500; round++) {
      readall(readfd, got);
      fd_set writefds;
      FD_ZERO(&writefds);
      int nfds = watchstall(&writefds, 0);
      if (nfds == 0) break;  // nothing waits
      timeval bound {0, 20000};
      int n = select(nfds, nullptr, &writefds, nullptr, &bound);
      ASSERT_GE(n, 0);
      if (n == 0) FD_ZERO(&writefds);
      EXPECT_EQ(servestall(&writefds), n);
    }
    readall(readfd, got);
    logmsg(13, "after", localhost, 0);  // straight out: nothing waits now
    readall(readfd, got);

    std::vector<std::string> texts = entrytexts(got, row.how == FIFO ? "\n" : "\r\n");
    ASSERT_GE(texts.size(), 3u) << got.substr(0, 200);
    EXPECT_EQ(texts.back(), "after");
    const std::string resumed = texts[texts.size() - 2];
    const std::string head = "jotterd: " + path + ": resumed, ";
    ASSERT_EQ(resumed.rfind(head, 0), 0u) << resumed;
    const int told = atoi(resumed.c_str() + head.size());
    EXPECT_EQ(resumed, head + std::to_string(told) + " entries not written");
    EXPECT_EQ(reports(), stopped + report(resumed));
    // What came out before the count: whole entries in order, from the
    // first on (and the tick's report, had it fitted). Each of the entries
    // and the report came out or was counted.
    const size_t out = texts.size() - 2;
    int entries = 0;
    for (size_t i = 0; i < out; i++) {
      char want[32];
      snprintf(want, sizeof want, "entry %04d ", entries);
      if (texts[i] == want + pad)
        entries++;
      else
        EXPECT_EQ(texts[i].rfind("jotterd: " + path + ": output stopped", 0), 0u) << texts[i];
    }
    EXPECT_GT(entries, 0);
    EXPECT_EQ(static_cast<int>(out) + told, kCount + 1);
    if (fifo >= 0) close(fifo);
  }
}

// While no configuration is loaded the console is opened for each entry;
// one whose output is stopped loses the entry at once, unreported, as one
// that cannot be opened does, and writes the next one it can take.
TEST_F(WriterTest, UnconfiguredConsoleThatIsStoppedLosesWithoutWaiting) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  setenv(kConsoleEnv, pty.name.c_str(), 1);
  configured = 0;
  int fds = openfds();
  ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
  alarm(10);  // a console write that waits ends the test here
  for (int i = 0; i < 20; i++) logmsg(13, ("lost " + std::to_string(i)).c_str(), localhost, 0);
  alarm(0);
  EXPECT_EQ(consdest.kind, Kind::CONSOLE);
  EXPECT_EQ(openfds(), fds);
  ASSERT_EQ(tcflow(pty.slave, TCOON), 0);
  logmsg(13, "taken", localhost, 0);
  EXPECT_EQ(pty.drain(), kReportStamp + " taken\r\n");
}

// An UNUSED destination gets nothing, but its lastwrite and repeats are kept
// up as for any other.
TEST_F(WriterTest, UnusedWritesNothing) {
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_NONBLOCK | O_CLOEXEC), 0);
  logdest* d = prepare(addrecord());
  d->fd = static_cast<int16_t>(pipefd[1]);
  d->repeats = 4;
  debug = 1;
  StdoutCapture cap;
  emitentry(d, "x");
  std::string trace = cap.text();
  debug = 0;
  EXPECT_EQ(trace, "Logging to UNUSED\n");
  EXPECT_EQ(d->lastwrite, kT0 + 5);
  EXPECT_EQ(d->repeats, 0);
  char c;
  EXPECT_EQ(read(pipefd[0], &c, 1), -1);
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace

// A file that passes 2 GiB: its count is held at the 32-bit limit instead
// of wrapping to a negative size that would never rotate again.
TEST(WriterSizeTest, SizeIsHeldAtTwoGibibytes) {
  resetdaemon();
  TempDir dir;
  std::string path = dir.file("big.log");
  writefile(path, "");
  ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0);  // sparse: no real space
  logdest* d = addfile(path);
  EXPECT_EQ(d->filesize, INT32_MAX);
  size_log = INT32_MAX;
  d->filesize = INT32_MAX - 5;
  logmsg(13, "over the edge", localhost, 0);
  EXPECT_EQ(d->kind, Kind::FILE);
  EXPECT_EQ(d->filesize, INT32_MAX);
  resetdaemon();
}
