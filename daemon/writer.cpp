// writer.cpp -- emitentry, the only place where log output leaves the
// daemon: one gathered write of a line to a file, terminal or the console,
// or one datagram to another host. A destination whose output fails is
// switched off here and reported, or held through an outage that passes.
// Terminals, the console, FIFOs and devices are written without waiting:
// what they do not take at once waits in a small buffer of theirs until
// the receive loop's wait finds them writable again.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

constexpr int kNoticeMax = 80;   // "last message repeated %d times"
constexpr int kDgramBuf = 1040;  // the formatted datagram; at most kMsgMax sent
static_assert(kDgramBuf > kMsgMax, "the bytes sent and the terminator fit");

// ==== What waits for a device ==============================================

// A few lines of a terminal's screen: enough to ride out a device that is
// slow for a moment, small enough that a stopped one costs little.
constexpr int kStallMax = 4096;  // bytes
// The longest line: stamp, blank, host, blank, a whole datagram's text and
// "\r\n". The rest of a line that a device took in part always fits in an
// empty buffer, so that no entry is ever torn.
constexpr int kEntryMax = kStampLen + 1 + kHostMax + 1 + kMsgMax + 2;
static_assert(kEntryMax <= kStallMax, "the rest of any line fits in an empty buffer");
// The shortest whole line is the stamp, a blank and "\n"; only the first of
// the entries that wait can be shorter (the rest of one).
constexpr int kStallEntries = kStallMax / (kStampLen + 2) + 1;

// The bytes waiting are data[head..tail): the rest of one entry or whole
// entries, each ending at its ends[] offset, oldest first.
struct stallbuf {
  int32_t head;                 // first byte not written yet
  int32_t tail;                 // end of what waits
  int32_t count;                // entries (or the rest of one) waiting
  int32_t told;                 // unwritten as the last tick reported it
  int32_t watched;              // the descriptor in the wait's set, or -1
  int16_t ends[kStallEntries];  // where each waiting entry ends in data
  char data[kStallMax];
};
static_assert(kStallMax <= INT16_MAX, "an offset into data fits ends[]");

// Turn d off and say why; errno is the failure's own. Nothing waits for
// it any more.
static void switchoff(logdest* d, const char* what) {
  d->kind = Kind::UNUSED;
  if (d->out != nullptr) d->out->head = d->out->tail = d->out->count = 0;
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

static void countlost(logdest* d, int32_t n = 1) {
  d->unwritten = n > INT32_MAX - d->unwritten ? INT32_MAX : d->unwritten + n;
}

// Hold d through an outage: said once, at its first failure (errno is the
// failure's own); the entry is lost, and so are the rest until a write
// succeeds. The next try comes with the first entry a second later, or
// with the first after a tick, whichever is sooner.
static void hold(logdest* d, const char* what) {
  d->held = true;
  d->retryusec = readclockusec() + kRetryUsec;  // not nowusec: a tick's write may come long after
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

// Terminals, the console and files that are no regular file may stop
// taking output for as long as someone likes: their writes never wait.
static bool stalls(const logdest* d) {
  return d->kind == Kind::TTY || d->kind == Kind::CONSOLE || (d->kind == Kind::FILE && d->special);
}

static bool waiting(const logdest* d) { return d->out != nullptr && d->out->tail > d->out->head; }

// What waits is lost: counted, and the buffer emptied.
static void dropstall(logdest* d) {
  stallbuf* b = d->out;
  if (b == nullptr) return;
  countlost(d, b->count);
  b->head = b->tail = b->count = 0;
}

// n more bytes of what waits have been written.
static void tookstall(stallbuf* b, ssize_t n) {
  b->head += static_cast<int32_t>(n);
  int done = 0;
  while (done < b->count && b->ends[done] <= b->head) done++;
  b->count -= done;
  memmove(b->ends, b->ends + done, static_cast<size_t>(b->count) * sizeof b->ends[0]);
  if (b->count == 0) b->head = b->tail = 0;
}

// The line of iov from its byte skip on waits behind what waits already,
// when all of it fits; else it is lost and counted, never cut. The console
// while no configuration is loaded has no buffer: what it does not take at
// once is lost, as when it cannot be opened.
static void keep(logdest* d, const iovec* iov, int pieces, size_t skip) {
  stallbuf* b = d->out;
  if (b == nullptr) return;
  size_t len = linelength(iov, pieces) - skip;
  if (len > static_cast<size_t>(kStallMax - (b->tail - b->head)) || b->count == kStallEntries) {
    countlost(d);
    return;
  }
  if (b->tail + len > static_cast<size_t>(kStallMax)) {  // the room is in front: move up
    memmove(b->data, b->data + b->head, static_cast<size_t>(b->tail - b->head));
    for (int i = 0; i < b->count; i++) b->ends[i] = static_cast<int16_t>(b->ends[i] - b->head);
    b->tail -= b->head;
    b->head = 0;
  }
  for (int i = 0; i < pieces; i++) {
    size_t n = iov[i].iov_len;
    if (skip >= n) {
      skip -= n;
      continue;
    }
    memcpy(b->data + b->tail, static_cast<const char*>(iov[i].iov_base) + skip, n - skip);
    b->tail += static_cast<int32_t>(n - skip);
    skip = 0;
  }
  b->ends[b->count++] = static_cast<int16_t>(b->tail);
}

// After a write of d failed with err: a file on a full disk is held (its
// descriptor stays: the file is still the one to write); a terminal that
// reports an I/O error or a stale descriptor is reopened and true says to
// write again, a few times at most, so that a device that keeps failing
// cannot hold the daemon here; anything else switches d off.
static bool recover(logdest* d, int err, int reopens) {
  if (d->kind == Kind::FILE && passes(d, err)) {
    dropstall(d);
    errno = err;
    hold(d, d->path);
    return false;
  }
  close(d->fd);
  bool terminal = d->kind == Kind::TTY || d->kind == Kind::CONSOLE;
  if (terminal && (err == EIO || err == EBADF) && reopens < kTtyRetries) {
    int fd = openpath(d->path, O_WRONLY | O_APPEND, 0);
    if (fd < 0) {
      switchoff(d, d->path);  // with the reopen's own error
      return false;
    }
    nowait(fd);
    d->fd = static_cast<int16_t>(fd);
    d->filesize = currentsize(fd);
    return true;
  }
  errno = err;
  switchoff(d, d->path);
  return false;
}

// What waits for d goes out as far as the device takes it, in one write;
// once all is out, what was lost meanwhile is said.
static void pushstall(logdest* d) {
  stallbuf* b = d->out;
  for (int reopens = 0; waiting(d); reopens++) {
    iovec iov {b->data + b->head, static_cast<size_t>(b->tail - b->head)};
    ssize_t n = writev(d->fd, &iov, 1);
    if (n >= 0) {
      tookstall(b, n);
      if (b->count == 0) {
        b->told = 0;
        resumed(d, d->path, "written");
      }
      return;
    }
    if (errno == EAGAIN || !recover(d, errno, reopens)) return;
  }
}

// One line to a file, terminal or the console. A file that fills up
// mid-line is cut back to where the line began, so that no torn line
// stays, and held like a full one. A device that stalls takes what it
// can: the rest of the line waits for it, and so does every line after
// it until all that waits has gone out.
static void writeline(logdest* d, iovec* iov, int pieces) {
  static constexpr char kNl[] = "\n";
  static constexpr char kCrNl[] = "\r\n";
  bool file = d->kind == Kind::FILE;
  iov[pieces - 1].iov_base = const_cast<char*>(file ? kNl : kCrNl);
  iov[pieces - 1].iov_len = file ? 1 : 2;
  if (waiting(d)) {
    if (d->fd >= kSetSize) pushstall(d);  // beyond the wait's set: each entry tries
    if (d->kind == Kind::UNUSED) return;
    if (d->held) {  // the device filled up meanwhile
      countlost(d);
      return;
    }
    if (waiting(d)) {
      keep(d, iov, pieces, 0);
      return;
    }
  }
  bool stalling = stalls(d);
  size_t len = linelength(iov, pieces);
  for (int reopens = 0;; reopens++) {
    ssize_t n = writev(d->fd, iov, pieces);
    if (n >= 0 && static_cast<size_t>(n) < len) {
      if (stalling) {
        keep(d, iov, pieces, static_cast<size_t>(n));
        return;
      }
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
      }
      resumed(d, d->path, "written");
      return;
    }
    if (stalling && errno == EAGAIN) {
      keep(d, iov, pieces, 0);
      return;
    }
    if (!recover(d, errno, reopens)) return;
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
    // Routing may know the second alone; a held record reads the clock
    // itself, so that its try comes a second after the failure, not two.
    if (d->unresolved || readclockusec() < d->retryusec) {
      if (debug) printf(" %s (held)\n", d->kind == Kind::FORW ? d->forw.hostname : d->path);
      countlost(d);
      d->repeats = 0;
      return;
    }
    d->held = false;  // its try: a failure holds it again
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

// ==== Devices that stall ===================================================

bool prepstall(logdest* d) {
  nowait(d->fd);
  if (d->out == nullptr) d->out = static_cast<stallbuf*>(calloc(1, sizeof(stallbuf)));
  if (d->out == nullptr) {
    close(d->fd);
    d->kind = Kind::UNUSED;
    reporterr("cannot allocate a destination");
    return false;
  }
  d->out->watched = -1;
  return true;
}

void freestall(logdest* d) {
  if (d->out == nullptr) return;
  if (d->kind != Kind::UNUSED) pushstall(d);
  dropstall(d);
  free(d->out);
  d->out = nullptr;
}

int watchstall(fd_set* writefds, int nfds) {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    stallbuf* b = d->out;
    if (b == nullptr) continue;
    b->watched = -1;
    if (!waiting(d) || d->kind == Kind::UNUSED || d->fd < 0 || d->fd >= kSetSize) continue;
    FD_SET(d->fd, writefds);
    b->watched = d->fd;
    if (d->fd >= nfds) nfds = d->fd + 1;
  }
  return nfds;
}

int servestall(const fd_set* writefds) {
  int own = 0;
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    stallbuf* b = d->out;
    if (b == nullptr || b->watched < 0) continue;
    int fd = b->watched;
    b->watched = -1;
    if (!FD_ISSET(fd, writefds)) continue;
    own++;
    if (d->kind != Kind::UNUSED && d->fd == fd) pushstall(d);
  }
  return own;
}

void stalltick() {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (!waiting(d) || d->kind == Kind::UNUSED) continue;
    if (d->fd >= kSetSize) pushstall(d);  // no wait watches it
    stallbuf* b = d->out;
    if (!waiting(d) || d->unwritten <= b->told) continue;
    char text[kFaultMax + kPathMax];
    snprintf(text, sizeof text, "%s: output stopped, %d entr%s not written", d->path, d->unwritten,
             d->unwritten == 1 ? "y" : "ies");
    errno = 0;
    reporterr(text);
    b->told = d->unwritten;  // the report itself, lost there too, is no news
  }
}

void reportlost(logdest* d) {
  if (d->unwritten == 0) return;
  char text[kFaultMax + kPathMax];
  if (d->kind == Kind::FORW)
    snprintf(text, sizeof text, "%s: %d entr%s not sent", d->forw.hostname, d->unwritten,
             d->unwritten == 1 ? "y" : "ies");
  else
    snprintf(text, sizeof text, "%s: %d entr%s not written", d->path, d->unwritten,
             d->unwritten == 1 ? "y" : "ies");
  d->unwritten = 0;
  errno = 0;
  reporterr(text);
}

void stallstop(int64_t nanos) {
  int64_t deadline = monotonicnanos() + nanos;
  for (;;) {
    fd_set readfds;
    fd_set writefds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    int nfds = watchstall(&writefds, 0);
    int64_t rest = deadline - monotonicnanos();
    if (nfds == 0 || rest <= 0) break;
    sigbits took = 0;
    int n = waitinput(nfds, &readfds, &writefds, static_cast<int>(rest / 1000000) + 1, &took);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) FD_ZERO(&writefds);
    servestall(&writefds);
  }
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind == Kind::UNUSED || d->kind == Kind::FORWTCP) continue;
    dropstall(d);
    reportlost(d);
  }
}
