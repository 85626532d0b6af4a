// writer.cpp -- emitentry, the only place where log output leaves the
// daemon: one gathered write of a line to a file, terminal or the console,
// or one datagram to another host. A destination whose output fails is
// switched off here and reported.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

constexpr int kNoticeMax = 80;   // "last message repeated %d times"
constexpr int kDgramBuf = 1040;  // the formatted datagram; at most kMsgMax sent
static_assert(kDgramBuf > kMsgMax, "the bytes sent and the terminator fit");

// Turn d off and say why; errno is the failure's own.
static void switchoff(logdest* d, const char* what) {
  d->kind = Kind::UNUSED;
  reporterr(what);
}

static void forward(logdest* d, const char* text, size_t len) {
  char dgram[kDgramBuf];
  int n = snprintf(dgram, sizeof dgram, "<%d>%.15s %.*s", d->lastpri, d->laststamp,
                   static_cast<int>(len), text);
  if (n > kMsgMax) n = kMsgMax;
  if (n < 0) n = 0;
  errno = 0;  // a short send leaves no error of its own
  ssize_t sent = sendto(inetsock, dgram, static_cast<size_t>(n), 0,
                        reinterpret_cast<const sockaddr*>(&d->forw.addr), sizeof d->forw.addr);
  if (sent != n) switchoff(d, "sendto");
}

// One line to a file, terminal or the console. A terminal that reports an
// I/O error or a stale descriptor is reopened and the line written again,
// a few times at most, so that a device that keeps failing cannot hold the
// daemon here.
static void writeline(logdest* d, iovec* iov, int pieces) {
  static constexpr char kNl[] = "\n";
  static constexpr char kCrNl[] = "\r\n";
  bool file = d->kind == Kind::FILE;
  iov[pieces - 1].iov_base = const_cast<char*>(file ? kNl : kCrNl);
  iov[pieces - 1].iov_len = file ? 1 : 2;
  for (int reopens = 0;; reopens++) {
    ssize_t n = writev(d->fd, iov, pieces);
    if (n >= 0) {
      if (file) {
        int64_t total = static_cast<int64_t>(d->filesize) + n;  // held at 2 GiB
        d->filesize = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        if (d->filesize > size_log) rotatelog(d);
      }
      return;
    }
    int err = errno;
    close(d->fd);
    bool terminal = d->kind == Kind::TTY || d->kind == Kind::CONSOLE;
    if (terminal && (err == EIO || err == EBADF) && reopens < kTtyRetries) {
      int fd = openpath(d->path, O_WRONLY | O_APPEND, 0);
      if (fd < 0) {
        switchoff(d, d->path);  // with the reopen's own error
        return;
      }
      d->fd = static_cast<int16_t>(fd);
      d->filesize = currentsize(fd);
      continue;
    }
    errno = err;
    switchoff(d, d->path);
    return;
  }
}

// The pieces of a line: the stamp, a blank, with -H the sender's host and
// a blank, the entry text, the line end.
constexpr int kPieces = 6;

void emitentry(logdest* d, const char* text) {
  char notice[kNoticeMax];
  iovec iov[kPieces];
  iov[0].iov_base = d->laststamp;
  iov[0].iov_len = kStampLen;
  iov[1].iov_base = const_cast<char*>(" ");
  iov[1].iov_len = 1;
  int t = 2;  // the entry text's piece
  if (hostinentry) {
    iov[2].iov_base = d->lasthost;
    iov[2].iov_len = strlen(d->lasthost);
    iov[3] = iov[1];
    t = 4;
  }
  if (text != nullptr) {
    iov[t].iov_base = const_cast<char*>(text);
    iov[t].iov_len = strlen(text);
  } else if (d->repeats > 1) {
    int n = snprintf(notice, sizeof notice, "last message repeated %d times", d->repeats);
    iov[t].iov_base = notice;
    iov[t].iov_len = static_cast<size_t>(n);
  } else {
    iov[t].iov_base = d->lasttext;
    iov[t].iov_len = static_cast<size_t>(d->lastlen);
  }
  if (debug) printf("Logging to %s", kindname(d));
  d->lastwrite = now;
  switch (d->kind) {
    case Kind::UNUSED:
      if (debug) printf("\n");
      break;
    case Kind::FORW:
      if (debug) printf(" %s\n", d->forw.hostname);
      forward(d, static_cast<const char*>(iov[t].iov_base), iov[t].iov_len);
      break;
    case Kind::FORWTCP:
      if (debug) printf(" @@%s\n", d->tcp.target.hostname);
      tcpenqueue(d, static_cast<const char*>(iov[t].iov_base), iov[t].iov_len);
      break;
    case Kind::FILE:
    case Kind::TTY:
    case Kind::CONSOLE:
      if (debug) printf(" %s\n", d->path);
      writeline(d, iov, t + 2);
      break;
  }
  d->repeats = 0;
}
