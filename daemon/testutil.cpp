// testutil.cpp -- what the daemon's unit tests share (see testutil.h).
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

// The time stays where it is put until the next call, so a test moves it on by hand; 0 gives the
// daemon the real clock again.
void setclock(time_t t) { g_fixedclock = t; }

// ==== Writes that fail on demand ============================================

// The unit tests link the daemon with its writev and sendto wrapped (see
// CMakeLists.txt): a failure the test arms is given instead of the call.
extern "C" {
// With the linker's wrap option, calls to writev land in __wrap_writev, and __real_writev reaches
// the library's own. The linker matches these names literally, hence the C linkage.
ssize_t __real_writev(int fd, const iovec* iov, int pieces);
ssize_t __real_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                      socklen_t tolen);
ssize_t __wrap_writev(int fd, const iovec* iov, int pieces);
ssize_t __wrap_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                      socklen_t tolen);
}

namespace {
// Device and inode stand for the file, so a descriptor matches by whatever path or open it came
// from.
struct Failing {  // a file whose writes fail
  dev_t dev;
  ino_t ino;
  int err;
};
Failing failing[4];  // err 0: a free row
int senderr = 0;     // what every sendto gives; 0: nothing armed
// Nothing here sets this back, not even clearing the armed failures, so a test has to compare the
// count before and after.
int failed = 0;      // calls failed so far

// A descriptor that fstat rejects matches no row, and the real call then gives its own error.
int armed(int fd) {
  struct stat st {};
  for (const Failing& f : failing)
    if (f.err != 0 && fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return f.err;
  return 0;
}
}  // namespace

extern "C" ssize_t __wrap_writev(int fd, const iovec* iov, int pieces) {
  if (int err = armed(fd)) {
    failed++;
    errno = err;
    return -1;
  }
  return __real_writev(fd, iov, pieces);
}

extern "C" ssize_t __wrap_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                                 socklen_t tolen) {
  if (senderr != 0) {
    failed++;
    errno = senderr;
    return -1;
  }
  return __real_sendto(fd, buf, len, flags, to, tolen);
}

void failwrites(const std::string& path, int err) {
  struct stat st {};
  // The file must exist before it is armed: a path that stat cannot find clears all rows, just as
  // the empty path does.
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    for (Failing& f : failing) f = {};
    return;
  }
  Failing* row = nullptr;
  // A row that already holds this file wins over a free one, even a free one found earlier: with
  // row 0 free and the file in row 1, row is first 0, then 1. Otherwise the file could sit in two
  // rows and armed() would give the error of the first. Arming with err 0 frees the file's row.
  for (Failing& f : failing)
    if ((f.err != 0 && f.dev == st.st_dev && f.ino == st.st_ino) || (row == nullptr && f.err == 0))
      row = &f;
  EXPECT_NE(row, nullptr) << "more files fail than the shim holds";
  if (row != nullptr) *row = {st.st_dev, st.st_ino, err};
}

void failsends(int err) { senderr = err; }

int failedcalls() { return failed; }

// With kT0 at 22:13:20 UTC, stampat(1) ends in "22.13.21". UTC agrees with the daemon's local time
// because resetdaemon sets TZ to UTC0.
std::string stampat(long t) {
  time_t when = kT0 + t;
  tm utc {};
  gmtime_r(&when, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &utc);
  return buf;
}

std::string entry(long t, const std::string& text) { return stampat(t) + " " + text + "\n"; }

void resetdaemon() {
  setenv("TZ", "UTC0", 1);  // stamps the tests can spell out
  tzset();
  logdest* list = destlist;
  destlist = nullptr;  // what a collector's teardown reports goes nowhere
  for (logdest* d = list; d != nullptr;) {
    logdest* next = d->next;
    if (d->kind == Kind::FILE || d->kind == Kind::TTY || d->kind == Kind::CONSOLE) close(d->fd);
    if (d->kind == Kind::FORWTCP) tcpclose(d);
    free(d->out);
    free(d);
    d = next;
  }
  resetstate();
  failwrites("", 0);
  failsends(0);
  prepconsole();
  configured = 1;
  snprintf(localhost, sizeof localhost, "testhost");
  setclock(kT0);
  // The closing and resetting above can leave an error number behind; the test starts without one.
  errno = 0;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/jotterd-unit-XXXXXX";
  path = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) perror("rm");
}

logdest* addrecord() {
  // Zeroed memory is an empty record; it comes from calloc because resetdaemon releases it with
  // free.
  auto* d = static_cast<logdest*>(calloc(1, sizeof(logdest)));
  // Walking the links rather than the records makes an empty list no special case, and keeps the
  // list in the order of the calls.
  logdest** tail = &destlist;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = d;
  return d;
}

logdest* addfile(const std::string& path, const uint8_t* masks) {
  logdest* d = addrecord();
  d->kind = Kind::FILE;
  snprintf(d->path, sizeof d->path, "%s", path.c_str());
  // Without O_TRUNC, what the file already holds stays, and filesize starts from there.
  d->fd = static_cast<int16_t>(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  d->filesize = currentsize(d->fd);
  // Without masks, the first kMarkSlot bytes select everything, and the rest stay zero from
  // calloc.
  if (masks != nullptr)
    memcpy(d->levelmask, masks, kNumMasks);
  else
    memset(d->levelmask, 0xff, kMarkSlot);
  return d;
}

Pty::Pty() {
  char buf[128];
  if (openpty(&master, &slave, buf, nullptr, nullptr) != 0) return;
  name = buf;
  termios t {};
  tcgetattr(slave, &t);
  // Raw mode passes bytes through unchanged; otherwise the terminal would turn a written "\n" into
  // "\r\n" before the master reads it.
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFL, O_NONBLOCK);
}

Pty::~Pty() {
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
}

// waitms bounds only the wait for the first output; after that, 20 ms of silence ends the reading.
std::string Pty::drain(int waitms) {
  std::string out;
  pollfd p {master, POLLIN, 0};
  int wait = waitms;
  while (poll(&p, 1, wait) > 0) {
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    wait = 20;  // the rest of what was written comes at once
  }
  return out;
}

int boundlocal(const std::string& name) {
  int fd = bindlocal(name);
  EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
  return fd;
}

// A timeout, an error and an empty message all give "".
std::string receiveon(int fd, int waitms) {
  pollfd p {fd, POLLIN, 0};
  if (poll(&p, 1, waitms) != 1) return "";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

UdpPeer::UdpPeer() {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // No port is set before the bind, so the kernel's choice is read back into addr for the tests to
  // send to.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

UdpPeer::~UdpPeer() {
  if (fd >= 0) close(fd);
}

std::string UdpPeer::receive(int waitms) {
  pollfd p {fd, POLLIN, 0};
  if (poll(&p, 1, waitms) <= 0) return "";
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

StdoutCapture::StdoutCapture() {
  // Text buffered before the capture must go to the real stdout, not into the file.
  fflush(stdout);
  FILE* tmp = tmpfile();
  if (tmp == nullptr) return;
  // The temporary file has no name left once tmp is closed; this duplicate keeps it alive.
  file_ = dup(fileno(tmp));
  fclose(tmp);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  end();
  if (file_ >= 0) close(file_);
}

// Flushing comes before the switch back, or buffered text would miss the file. A saved_ of -1
// makes further calls do nothing.
void StdoutCapture::end() {
  if (saved_ < 0) return;
  fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
}

std::string StdoutCapture::text() {
  end();
  std::string out;
  if (file_ < 0) return out;
  char buf[4096];
  ssize_t n;
  // Writing through stdout moved the offset that file_ shares, so reading goes by explicit
  // position from 0. The file is closed afterwards, and a second call gives "".
  off_t at = 0;
  while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(file_);
  file_ = -1;
  return out;
}

JournalStream::JournalStream() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << strerror(errno);
    return;
  }
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(pair[0], STDERR_FILENO);
  close(pair[0]);
  ours_ = pair[1];
  struct stat st {};
  // The identity is taken from stderr after the switch, since it must describe the socket that now
  // stands there.
  fstat(STDERR_FILENO, &st);
  own_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  named(true);
}

JournalStream::~JournalStream() {
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  if (ours_ >= 0) close(ours_);
  unsetenv("JOURNAL_STREAM");
}

void JournalStream::named(bool yes) {
  // Another stream: the same device, an inode that is not this one's.
  setenv("JOURNAL_STREAM", yes ? own_.c_str() : (own_ + "1").c_str(), 1);
}

// Takes what has arrived without waiting; the next call gives only what came since.
std::string JournalStream::text() {
  std::string got;
  char buf[2048];
  ssize_t n;
  while (ours_ >= 0 && (n = recv(ours_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    got.append(buf, static_cast<size_t>(n));
  return got;
}
