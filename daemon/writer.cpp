// writer.cpp -- emitentry, the only place where log output leaves the
// daemon: one gathered write of a line to a file, terminal or the console,
// or one datagram to another host. A destination whose output fails is
// switched off here and reported, or held through an outage that passes.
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

// Failures that pass: a file system that is full or over quota, a network
// that is down, unreachable or filtered for a while. Anything else ends the
// destination until the next load.
static bool passes(const logdest* d, int err) {
  if (d->kind == Kind::FILE) return err == ENOSPC || err == EDQUOT;
  switch (err) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENOBUFS:
    case EAGAIN:
    case ECONNREFUSED:
    case EPERM: return true;
    default: return false;
  }
}

static void countlost(logdest* d) {
  if (d->unwritten < INT32_MAX) d->unwritten++;
}

// Hold d through an outage: said once, at its first failure (errno is the
// failure's own); the entry is lost, and so are the rest until a tick lets
// d try again and a write succeeds.
static void hold(logdest* d, const char* what) {
  d->held = true;
  bool first = d->unwritten == 0;
  countlost(d);
  if (first)
    reporterr(what);
  else
    errno = 0;
}

// The first entry written after an outage says how many were lost.
static void resumed(logdest* d, const char* what, const char* verb) {
  if (d->unwritten == 0) return;
  char text[kFaultMax + kPathMax];
  snprintf(text, sizeof text, "%s: resumed, %d entr%s not %s", what, d->unwritten,
           d->unwritten == 1 ? "y" : "ies", verb);
  d->unwritten = 0;
  errno = 0;
  reporterr(text);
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
  if (sent == n) {
    char what[kHostMax + 8];
    snprintf(what, sizeof what, "sendto %s", d->forw.hostname);
    resumed(d, what, "sent");
  } else if (sent < 0 && passes(d, errno)) {
    hold(d, "sendto");
  } else {
    switchoff(d, "sendto");
  }
}

static size_t linelength(const iovec* iov, int pieces) {
  size_t len = 0;
  for (int i = 0; i < pieces; i++) len += iov[i].iov_len;
  return len;
}

// One line to a file, terminal or the console. A terminal that reports an
// I/O error or a stale descriptor is reopened and the line written again,
// a few times at most, so that a device that keeps failing cannot hold the
// daemon here. A file that fills up mid-line is cut back to where the line
// began, so that no torn line stays, and held like a full one.
static void writeline(logdest* d, iovec* iov, int pieces) {
  static constexpr char kNl[] = "\n";
  static constexpr char kCrNl[] = "\r\n";
  bool file = d->kind == Kind::FILE;
  iov[pieces - 1].iov_base = const_cast<char*>(file ? kNl : kCrNl);
  iov[pieces - 1].iov_len = file ? 1 : 2;
  for (int reopens = 0;; reopens++) {
    ssize_t n = writev(d->fd, iov, pieces);
    if (n >= 0 && file && static_cast<size_t>(n) < linelength(iov, pieces)) {
      cutback(d->fd, n);
      errno = ENOSPC;
      hold(d, d->path);
      return;
    }
    if (n >= 0) {
      if (file) {
        int64_t total = static_cast<int64_t>(d->filesize) + n;  // held at 2 GiB
        d->filesize = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        if (d->filesize > size_log) rotatelog(d);
        resumed(d, d->path, "written");
      }
      return;
    }
    int err = errno;
    if (file && passes(d, err)) {
      hold(d, d->path);  // the descriptor stays: the file is still the one to write
      return;
    }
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
  if (d->held && d->kind != Kind::UNUSED) {
    if (debug) printf(" %s (held)\n", d->kind == Kind::FORW ? d->forw.hostname : d->path);
    countlost(d);
    d->repeats = 0;
    return;
  }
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
