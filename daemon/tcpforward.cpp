// tcpforward.cpp -- collectors reached over TCP ("@@host[:port]"). Each
// entry becomes one RFC 5424 message in an RFC 6587 octet-counted frame and
// waits in the target's bounded queue until the collector's host has
// acknowledged it. The connection is never waited for: connects are
// non-blocking and retried with a back-off, the receive loop's wait watches
// it (for a collector's close before anything more is written into it, for
// the end of a connect, for room to write), and writes take only what the
// socket holds. What a connection that breaks had not acknowledged goes
// again on the next one; the tick reads what an idle connection took and
// tells what was dropped, put back or possibly lost.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

// ==== The queue ============================================================

constexpr uint32_t kChunkBytes = 64 * 1024 - 64;  // a chunk and its header in 64 KiB
constexpr int kFrameMax = 2048;                   // the longest frame, with room to spare
constexpr int kAppMax = 48;                       // APP-NAME's limit
constexpr int kProcMax = 128;                     // PROCID's limit
constexpr int kSendIov = 16;                      // chunks one write takes at most
constexpr int64_t kBatchBytes = 32 * 1024;        // written at once while input keeps coming
constexpr int kSpareMax = 4;                      // drained chunks kept, for the part
                                                  // written and not yet acknowledged
constexpr int32_t kRetryFirst = 1;                // seconds: the back-off starts here,
constexpr int32_t kRetryLast = 30;                // doubles, and stops here
// Seconds between two acknowledgments that show that a connection works.
constexpr int32_t kProveSeconds = 10;
constexpr int64_t kHeardMax = 64 * 1024;  // bytes a collector may send on one connection

struct tcpchunk {
  tcpchunk* next;
  uint32_t used;  // bytes of data filled with whole frames
  char data[kChunkBytes];
};

enum tcpstate : int8_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

static tcpchunk* takechunk(tcptarget* t) {
  tcpchunk* c = t->spare;
  if (c != nullptr) {
    t->spare = c->next;
  } else {
    c = static_cast<tcpchunk*>(malloc(sizeof(tcpchunk)));
    if (c == nullptr) return nullptr;
  }
  c->next = nullptr;
  c->used = 0;
  return c;
}

static void givechunk(tcptarget* t, tcpchunk* c) {
  int kept = 0;
  for (const tcpchunk* s = t->spare; s != nullptr; s = s->next) kept++;
  if (kept < kSpareMax) {
    c->next = t->spare;
    t->spare = c;
  } else {
    free(c);
  }
}

// The frame that begins at p: its length, "LEN SP" included.
static uint32_t framesize(const char* p) {
  uint32_t len = 0;
  uint32_t digits = 0;
  for (; p[digits] != ' '; digits++) len = len * 10 + static_cast<uint32_t>(p[digits] - '0');
  return digits + 1 + len;
}

// Room for one more frame of n bytes at the end; nullptr when there is no
// memory for a chunk. The write point of an empty queue is its first byte.
static char* frameroom(tcptarget* t, uint32_t n) {
  if (t->tail == nullptr || t->tail->used + n > kChunkBytes) {
    tcpchunk* c = takechunk(t);
    if (c == nullptr) return nullptr;
    if (t->tail == nullptr) {
      t->head = t->wchunk = c;
      t->headframe = t->woff = 0;
    } else {
      t->tail->next = c;
    }
    t->tail = c;
  }
  return t->tail->data + t->tail->used;
}

// n bytes have been written: the write point moves on.
static void written(tcptarget* t, size_t n) {
  t->queued -= static_cast<int64_t>(n);
  t->unacked += static_cast<int64_t>(n);
  while (n > 0) {
    tcpchunk* c = t->wchunk;
    if (t->woff == c->used) {  // bytes remain, so a chunk follows
      t->wchunk = c->next;
      t->woff = 0;
      continue;
    }
    uint32_t take = c->used - t->woff;
    if (take > n) take = static_cast<uint32_t>(n);
    t->woff += take;
    n -= take;
  }
}

// The collector's host has acknowledged the first taken bytes from the
// front: the frames wholly acknowledged leave, and the rest of taken is
// the part of the new front frame that it has. The frames that left.
static int64_t acknowledged(tcptarget* t, int64_t taken) {
  int64_t frames = 0;
  for (tcpchunk* c = t->head; c != nullptr; c = t->head) {
    while (t->headframe < c->used) {
      uint32_t size = framesize(c->data + t->headframe);
      if (size > taken) {
        t->frontacked = static_cast<uint32_t>(taken);
        return frames;
      }
      t->headframe += size;
      t->unacked -= size;
      taken -= size;
      t->entries--;
      frames++;
    }
    if (c == t->tail) {  // all taken: the chunk is refilled from its start
      c->used = 0;
      t->headframe = t->woff = 0;
      break;
    }
    t->head = c->next;
    t->headframe = 0;
    if (t->wchunk == c) {  // the write point was at its end
      t->wchunk = c->next;
      t->woff = 0;
    }
    givechunk(t, c);
  }
  t->frontacked = 0;
  return frames;
}

// The frames from the front to the write point: written, not acknowledged.
static int64_t inflight(const tcptarget* t) {
  int64_t frames = 0;
  int64_t left = t->unacked;
  const tcpchunk* c = t->head;
  uint32_t at = t->headframe;
  while (left > 0) {
    if (at == c->used) {
      c = c->next;
      at = 0;
      continue;
    }
    uint32_t size = framesize(c->data + at);
    at += size;
    left -= size;
    frames++;
  }
  return frames;
}

// A connection broke: what it had not acknowledged goes again, from the
// front, the frame it cut whole. The frames put back.
static int64_t putback(tcptarget* t) {
  int64_t frames = inflight(t);
  t->queued += t->unacked;
  t->unacked = 0;
  t->frontacked = 0;
  t->wchunk = t->head;
  t->woff = t->headframe;
  return frames;
}

static void freequeue(tcptarget* t) {
  for (tcpchunk* c = t->head; c != nullptr;) {
    tcpchunk* next = c->next;
    free(c);
    c = next;
  }
  for (tcpchunk* c = t->spare; c != nullptr;) {
    tcpchunk* next = c->next;
    free(c);
    c = next;
  }
  t->head = t->tail = t->spare = t->wchunk = nullptr;
  t->queued = t->unacked = t->entries = 0;
  t->headframe = t->woff = t->frontacked = 0;
}

// ==== The message ==========================================================

// usec as RFC 3339 local time with microseconds and the zone, as in
// 2026-12-18T21:30:00.123456+00:00: 32 characters into out (33 bytes).
static void rfc3339(int64_t usec, char* out) {
  static time_t formatted = -1;
  static char secs[20];  // "YYYY-MM-DDTHH:MM:SS"
  static char zone[8];   // "+hh:mm"
  time_t sec = static_cast<time_t>(usec / 1000000);
  if (sec != formatted) {
    formatted = sec;
    tm local {};
    localtime_r(&sec, &local);
    if (strftime(secs, sizeof secs, "%Y-%m-%dT%H:%M:%S", &local) != sizeof secs - 1)
      memcpy(secs, "0000-01-01T00:00:00", sizeof secs);  // no 4-digit year
    long off = local.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 60 % 100, off % 60);
  }
  snprintf(out, 33, "%s.%06d%s", secs, static_cast<int>(usec % 1000000), zone);
}

// What the classic header at the start of a text gives: the tag and the
// pid (empty when absent) and where the message proper begins.
struct classic {
  const char* app;
  int applen;
  const char* proc;
  int proclen;
  const char* msg;
};

static bool isdigitc(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " with a known month and the day blank- or zero-padded.
static bool classicstamp(const char* p) {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  bool month = false;
  for (int i = 0; i < 12 && !month; i++) month = strncmp(p, kMonths + 3 * i, 3) == 0;
  return month && p[3] == ' ' && (p[4] == ' ' || isdigitc(p[4])) && isdigitc(p[5]) && p[6] == ' ' &&
         isdigitc(p[7]) && isdigitc(p[8]) && p[9] == ':' && isdigitc(p[10]) && isdigitc(p[11]) &&
         p[12] == ':' && isdigitc(p[13]) && isdigitc(p[14]) && p[15] == ' ';
}

static bool tagchar(char c) { return c > ' ' && c < 127 && c != '[' && c != ']' && c != ':'; }

// The header is "tag: " or "tag[pid]: " (a ":" at the very end also ends
// it), after an optional classic time stamp; a text without one is all
// message.
static classic parseclassic(const char* text) {
  classic h {nullptr, 0, nullptr, 0, text};
  const char* p = text;
  if (strnlen(p, 16) == 16 && classicstamp(p)) p += 16;
  const char* app = p;
  while (tagchar(*p) && p - app <= kAppMax) p++;
  int applen = static_cast<int>(p - app);
  if (applen == 0 || applen > kAppMax) return h;
  const char* proc = nullptr;
  int proclen = 0;
  if (*p == '[') {
    proc = ++p;
    while (*p > ' ' && *p < 127 && *p != ']' && p - proc <= kProcMax) p++;
    proclen = static_cast<int>(p - proc);
    if (*p != ']' || proclen == 0 || proclen > kProcMax) return h;
    p++;
  }
  if (*p != ':' || (p[1] != ' ' && p[1] != '\0')) return h;
  p += p[1] == ' ' ? 2 : 1;
  return classic {app, applen, proc, proclen, p};
}

// The HOSTNAME field: printable ASCII without blanks, "-" when empty.
static void hostfield(const char* host, char* out, size_t size) {
  size_t n = 0;
  for (; host[n] != '\0' && n + 1 < size; n++)
    out[n] = (host[n] > ' ' && host[n] < 127) ? host[n] : '?';
  if (n == 0) out[n++] = '-';
  out[n] = '\0';
}

// RFC 5424 knows facilities 0..23. An entry of the mark slot's facility
// (24: a received priority 192..199 that a "mark" selector takes) goes as
// syslog with its level, and so does the daemon's own mark, which routing
// gives kern's number: no received message keeps kern (intake makes it
// uucp). Facilities above 24 reach no destination.
constexpr unsigned kRfcFacilities = 24;
constexpr unsigned kSyslogFacility = 5;
static_assert(facilityof(kPriMark) == 0 && facilityof(kOutsideKern) != 0, "kern is the mark's");
static_assert(facilityof(kPriReport) == kSyslogFacility, "the daemon's reports are syslog's");

static int rfcpri(int pri) {
  unsigned fac = facilityof(static_cast<unsigned>(pri));
  if (fac != 0 && fac < kRfcFacilities) return pri;
  return static_cast<int>(kSyslogFacility << 3 | levelof(static_cast<unsigned>(pri)));
}

void tcpenqueue(logdest* d, const char* text, size_t len) {
  tcptarget* t = &d->tcp;
  char when[33];
  rfc3339(d->lastusec, when);
  char host[kHostMax + 1];
  hostfield(d->lasthost, host, sizeof host);
  classic h = parseclassic(text);
  size_t msglen = len - static_cast<size_t>(h.msg - text);
  char head[kFrameMax - kMsgMax];
  int n = snprintf(head, sizeof head, "<%d>1 %s %s %.*s %.*s - - ", rfcpri(d->lastpri), when, host,
                   h.app ? h.applen : 1, h.app ? h.app : "-", h.proc ? h.proclen : 1,
                   h.proc ? h.proc : "-");
  if (n < 0 || static_cast<size_t>(n) >= sizeof head) n = 0;  // cannot be: the fields are bounded
  if (msglen > static_cast<size_t>(kMsgMax)) msglen = kMsgMax;
  char count[16];
  int c = snprintf(count, sizeof count, "%zu ", static_cast<size_t>(n) + msglen);
  uint32_t size = static_cast<uint32_t>(c) + static_cast<uint32_t>(n) + msglen;
  if (t->queued + size > t->queuemax) {
    t->dropped++;
    return;
  }
  char* p = frameroom(t, size);
  if (p == nullptr) {
    t->dropped++;
    return;
  }
  memcpy(p, count, static_cast<size_t>(c));
  memcpy(p + c, head, static_cast<size_t>(n));
  memcpy(p + c + n, h.msg, msglen);
  t->tail->used += size;
  t->queued += size;
  t->entries++;
}

// ==== The connection =======================================================

static void report(const logdest* d, const char* what) {
  char text[kReportMax];
  snprintf(text, sizeof text, "%s @@%s", what, d->tcp.target.hostname);
  reporterr(text);
}

// One report of a count, "@@HOST: N entries WHAT".
static void tellcount(const logdest* d, const char* before, int64_t n, const char* what) {
  char text[kReportMax];
  snprintf(text, sizeof text, "@@%s: %s%lld entries %s", d->tcp.target.hostname, before,
           static_cast<long long>(n), what);
  errno = 0;
  reporterr(text);
}

// The counts gathered since the last report, each told when not 0: the
// entries that found the queue full (when drops is set), those that broken
// connections had not acknowledged and that went back into the queue, and
// those that they had acknowledged but may have lost.
static void tellcounts(logdest* d, bool drops) {
  tcptarget* t = &d->tcp;
  if (drops && t->dropped > 0) {
    int64_t n = t->dropped;
    t->dropped = 0;
    tellcount(d, "queue full, ", n, "dropped");
  }
  if (t->again > 0) {
    int64_t n = t->again;
    t->again = 0;
    tellcount(d, "connection lost, ", n, "sent again");
  }
  if (t->risked > 0) {
    int64_t n = t->risked;
    t->risked = 0;
    tellcount(d, "", n, "possibly lost");
  }
}

// The back-off starts over once a connection has shown that it works: its
// collector acknowledged data, and did again kProveSeconds later. A
// handshake alone proves nothing: a collector over its session limit, or a
// port that is no collector, accepts and closes at once.
static void proven(logdest* d) {
  tcptarget* t = &d->tcp;
  t->proven = 1;
  t->retry = kRetryFirst;
  t->takenhere = 0;
  if (debug) printf("@@%s works\n", t->target.hostname);
}

// What the collector's host has acknowledged since the last look: those
// frames leave the queue. One system call, made only while something
// written waits for its acknowledgment.
static void takeacks(logdest* d) {
  tcptarget* t = &d->tcp;
  if (t->unacked == 0) return;
  int64_t outq = tcpunacked(d->fd);
  int64_t taken = t->unacked - outq;
  if (outq < 0 || taken <= t->frontacked) return;  // not known, or nothing new: all stays
  int64_t frames = acknowledged(t, taken);
  if (t->proven) return;
  t->takenhere += frames;
  time_t now = readclock();
  if (t->firstack == 0)
    t->firstack = now;
  else if (now - t->firstack >= kProveSeconds)
    proven(d);
}

// How a connection ended: the collector closed it in order (having read
// all that it had been given; it would reset it otherwise), the daemon
// closed it, or it broke (a reset, a time-out, an error).
enum tcpend : int8_t { kClosedByPeer = 0, kClosedHere = 1, kBroken = 2 };

// The connection is gone, or never came: try again once the back-off has
// run. What it had not acknowledged goes back into the queue, and what it
// acknowledged before it had shown that it works is possibly lost when it
// broke. The first failure of an outage is reported, with its error.
static void lose(logdest* d, int err, const char* what, tcpend how) {
  tcptarget* t = &d->tcp;
  if (d->fd >= 0 && t->state == kConnected) {
    takeacks(d);  // the kernel's last word on what this connection took
    if (how == kBroken && !t->proven) t->risked += t->takenhere;
    t->again += putback(t);
  }
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
  t->state = kIdle;
  t->retryat = readclock() + t->retry;
  bool first = t->retry == kRetryFirst;
  t->retry = t->retry >= kRetryLast / 2 ? kRetryLast : t->retry * 2;
  if (debug)
    printf("%s @@%s: %s, again in %d s\n", what, t->target.hostname, strerror(err),
           static_cast<int>(t->retryat - readclock()));
  if (first) {
    errno = err;
    report(d, what);
  }
}

// The address of the target, looked up anew: the one place a collector's
// name is resolved, at load and before every connect.
static int lookup(tcptarget* t) {
  in_addr addr {};
  if (lookuptarget(t->name, &addr) != 0) return -1;  // within the loop's bound
  t->target.addr.sin_family = AF_INET;
  t->target.addr.sin_port = t->port;
  t->target.addr.sin_addr = addr;
  return 0;
}

static void connected(logdest* d) {
  tcptarget* t = &d->tcp;
  t->state = kConnected;
  t->blocked = 0;
  t->proven = 0;
  t->firstack = 0;
  t->takenhere = 0;
  t->heard = 0;
  if (debug) printf("connected @@%s\n", t->target.hostname);
}

static void startconnect(logdest* d) {
  tcptarget* t = &d->tcp;
  t->noname = lookup(t) < 0;
  if (t->noname) {
    lose(d, 0, "Error resolving hostname", kClosedHere);
    return;
  }
  bool pending = false;
  int fd = tcpconnect(&t->target.addr, &pending);
  if (fd < 0) {
    lose(d, errno, "connect to", kClosedHere);
    return;
  }
  d->fd = static_cast<int16_t>(fd);
  t->upsince = readclock();
  if (pending)
    t->state = kConnecting;
  else
    connected(d);
}

// Writes what the connection takes now, then looks once at what it has
// acknowledged; false when it broke.
static bool push(logdest* d) {
  tcptarget* t = &d->tcp;
  bool wrote = false;
  while (t->queued > 0) {
    iovec iov[kSendIov];
    int n = 0;
    uint32_t from = t->woff;
    for (tcpchunk* c = t->wchunk; c != nullptr && n < kSendIov; c = c->next, from = 0) {
      if (c->used == from) continue;
      iov[n].iov_base = c->data + from;
      iov[n].iov_len = c->used - from;
      n++;
    }
    ssize_t sent = tcpsend(d->fd, iov, n);
    t->blocked = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (sent < 0) {
      if (t->blocked || errno == EINTR) break;
      lose(d, errno, "send to", kBroken);
      return false;
    }
    written(t, static_cast<size_t>(sent));
    wrote = true;
  }
  if (wrote) takeacks(d);
  return true;
}

// Entries refused while the queue was full are told once it has room
// again, at half full, and at every tick while it stays full.
static void telldropped(logdest* d) {
  tcptarget* t = &d->tcp;
  if (t->dropped == 0 || t->queued > t->queuemax / 2) return;
  int64_t n = t->dropped;
  t->dropped = 0;
  tellcount(d, "queue full, ", n, "dropped");
}

// ==== Load and teardown ====================================================

// A reload keeps each collector's connection and queue for the new line
// with the same target text: the records of the old list wait here from
// the teardown until the new list is read, and what no line took is then
// closed.
static logdest* carried = nullptr;

// Takes over the connection and queue of an old record for the same target.
static bool adopt(logdest* d) {
  for (logdest** p = &carried; *p != nullptr; p = &(*p)->next) {
    logdest* old = *p;
    if (strcmp(old->tcp.target.hostname, d->tcp.target.hostname) != 0) continue;
    *p = old->next;
    d->tcp = old->tcp;
    d->fd = old->fd;
    d->tcp.queuemax = tcp_queue;
    free(old);
    return true;
  }
  return false;
}

void tcptarget_init(logdest* d, const char* hostport) {
  tcptarget* t = &d->tcp;
  snprintf(t->target.hostname, sizeof t->target.hostname, "%s", hostport);
  snprintf(t->name, sizeof t->name, "%s", hostport);
  t->port = syslogport();
  char* colon = strchr(t->name, ':');
  if (colon != nullptr) {
    *colon = '\0';
    t->port = portnumber(colon + 1);
    if (t->port == 0) {
      char text[kFaultMax];
      snprintf(text, sizeof text, "bad port in \"@@%s\"", hostport);
      errno = 0;
      reporterr(text);
      return;
    }
  }
  if (t->port == 0) {
    errno = 0;
    reporterr("syslog/udp: unknown service");
    return;
  }
  bool resolved = t->name[0] != '\0' && lookup(t) == 0;
  if (!resolved) {
    errno = 0;
    reporterr("Error resolving hostname");
    if (t->name[0] == '\0') return;  // no name at all; any other is tried again at each connect
  }
  d->kind = Kind::FORWTCP;
  usecclock = true;  // its frames carry the microsecond an entry was routed at
  if (adopt(d)) return;
  d->fd = -1;
  t->state = kIdle;
  t->retry = kRetryFirst;
  t->retryat = 0;  // the first wait starts the connect
  t->queuemax = tcp_queue;
}

void tcpcarry(logdest* d) {
  d->next = carried;
  carried = d;
}

void tcpdropcarried() {
  while (carried != nullptr) {
    logdest* d = carried;
    carried = d->next;
    tcpclose(d);
    free(d);
  }
}

// Entries that never left the daemon: those written into the connection
// are the kernel's, which goes on sending them after the close.
static int64_t unsent(const logdest* d) {
  const tcptarget* t = &d->tcp;
  return t->entries - (t->state == kConnected ? inflight(t) : 0);
}

void tcpclose(logdest* d) {
  tcptarget* t = &d->tcp;
  if (d->fd >= 0 && t->state == kConnected) push(d);
  tellcounts(d, true);
  if (int64_t n = unsent(d); n > 0) tellcount(d, "", n, "not sent");
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
  freequeue(t);
}

// A collector whose last connect found no address for its name does not
// wait for its back-off once the name resolves: its retry is due now, and
// the wait's part that follows the naming's in the same round starts it.
void tcpresolved(const char* name) {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    tcptarget* t = &d->tcp;
    if (d->kind == Kind::FORWTCP && t->state == kIdle && t->noname && strcmp(t->name, name) == 0)
      t->retryat = readclock();
  }
}

// ==== The wait's part ======================================================

// Whole seconds to time as milliseconds for the wait, 0 once it has come.
static int64_t untilms(time_t when, time_t now) {
  return when <= now ? 0 : static_cast<int64_t>(when - now) * 1000;
}

static void lowerwait(int* waitms, int64_t ms) {
  if (*waitms < 0 || ms < *waitms) *waitms = static_cast<int>(ms);
}

int tcpwatch(fd_set* readfds, fd_set* writefds, int nfds, int* waitms) {
  time_t t0 = readclock();
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind != Kind::FORWTCP) continue;
    tcptarget* t = &d->tcp;
    if (t->state == kIdle) {
      if (t->queued == 0 && t->retryat != 0) continue;  // no hurry before there is news
      lowerwait(waitms, untilms(t->retryat, t0));
      continue;
    }
    // Entries are written in batches: a small queue waits for a wait that
    // finds no more input (one that does not wait at all), a full socket
    // for room. A connect is given its time and no more.
    FD_SET(d->fd, readfds);
    if (t->state == kConnecting) {
      FD_SET(d->fd, writefds);
      lowerwait(waitms, untilms(t->upsince + kTcpConnectSeconds, t0));
    } else if (t->queued > 0 && (t->blocked || t->queued >= kBatchBytes)) {
      FD_SET(d->fd, writefds);
    } else if (t->queued > 0) {
      *waitms = 0;
    }
    if (d->fd >= nfds) nfds = d->fd + 1;
  }
  return nfds;
}

int tcpserve(const fd_set* readfds, const fd_set* writefds, bool idle) {
  int own = 0;
  time_t t0 = readclock();
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind != Kind::FORWTCP) continue;
    tcptarget* t = &d->tcp;
    bool readable = false;
    bool writable = false;
    if (t->state != kIdle) {
      readable = FD_ISSET(d->fd, readfds);
      writable = FD_ISSET(d->fd, writefds);
      own += (readable ? 1 : 0) + (writable ? 1 : 0);  // as the wait counts them
    }
    if (t->state == kConnecting && (readable || writable)) {
      int err = tcpconnecterror(d->fd);
      if (err != 0) {
        lose(d, err, "connect to", kClosedHere);
        continue;
      }
      connected(d);
      readable = false;  // nothing said yet
    } else if (t->state == kConnecting) {
      if (t0 >= t->upsince + kTcpConnectSeconds) lose(d, ETIMEDOUT, "connect to", kClosedHere);
      continue;
    } else if (t->state == kIdle && t->retryat <= t0 && (t->queued > 0 || t->retryat == 0)) {
      startconnect(d);
    }
    if (t->state != kConnected) continue;
    // A close that the wait saw comes first: nothing goes into it. What a
    // collector says is read and dropped, a bounded piece at each wait;
    // one that goes on talking is no plain collector and is left.
    if (readable) {
      int closed = tcpreadback(d->fd, &t->heard);
      if (closed != 0) {
        lose(d, errno, "connection closed by", closed > 0 ? kClosedByPeer : kBroken);
        continue;
      }
      if (t->heard > kHeardMax) {
        lose(d, 0, "too much data from", kClosedHere);
        continue;
      }
    }
    if (t->queued == 0 || (!writable && !idle && t->queued < kBatchBytes)) continue;
    if (push(d)) telldropped(d);
  }
  return own;
}

void tcptick() {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind != Kind::FORWTCP) continue;
    if (d->tcp.state == kConnected) takeacks(d);
    tellcounts(d, true);
  }
}

// The receive loop's part around a wait of its own, until the queues are
// written or the time is up; a target that is not connected gets one
// connect, back-off or not. With no time, one round that waits for nothing.
void tcpdrain(int64_t nanos) {
  int64_t deadline = monotonicnanos() + nanos;
  for (logdest* d = destlist; d != nullptr; d = d->next)
    if (d->kind == Kind::FORWTCP) d->tcp.lasttry = nanos > 0 ? 0 : 1;
  for (bool first = true;; first = false) {
    bool left = false;
    for (logdest* d = destlist; d != nullptr; d = d->next) {
      tcptarget* t = &d->tcp;
      if (d->kind != Kind::FORWTCP || t->queued == 0) continue;
      if (t->state == kIdle && t->lasttry++ != 0) continue;
      if (t->state == kIdle) t->retryat = readclock();  // due now
      left = true;
    }
    int64_t rest = deadline - monotonicnanos();
    if (!left || (rest <= 0 && !first)) return;
    fd_set readfds;
    fd_set writefds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    int waitms = rest > 0 ? static_cast<int>(rest / 1000000) + 1 : 0;
    int nfds = tcpwatch(&readfds, &writefds, 0, &waitms);
    sigbits took = 0;
    int n = waitinput(nfds, &readfds, &writefds, waitms, &took);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) {
      FD_ZERO(&readfds);
      FD_ZERO(&writefds);
    }
    tcpserve(&readfds, &writefds, true);
  }
}

void tcpreportunsent() {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind != Kind::FORWTCP) continue;
    tcptarget* t = &d->tcp;
    if (t->state == kConnected) takeacks(d);
    tellcounts(d, false);
    int64_t n = unsent(d);
    if (n == 0 && t->dropped == 0) continue;
    char text[kReportMax];
    snprintf(text, sizeof text, "@@%s: %lld entries not sent, %lld dropped", t->target.hostname,
             static_cast<long long>(n), static_cast<long long>(t->dropped));
    t->dropped = 0;
    errno = 0;
    reporterr(text);
  }
}
