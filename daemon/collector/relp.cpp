// relp.cpp -- a collector over RELP ("@@relp://host[:port]"): the session
// on the link's connection. Once the TCP connect has completed, the open
// offers version 0 and the syslog command; entries go only after its
// answer has come with both. Each entry goes as "TXNR syslog " and its
// stored frame (already "DATALEN SP DATA") and a line feed, numbered 1, 2,
// 3, ... on each connection, at most kRelpWindow of them without an
// answer. The answers come in order, each for the oldest command: a 200
// lets the queue's front frame leave, any other status refuses it (it
// leaves too, counted and reported: a collector that refuses an entry
// would refuse it again). Anything else from the collector ends the
// connection: an error of protocol is never talked over. A break sends
// every entry without its 200 again, in order, on the next session; those
// that had wholly reached the socket may have been filed by the collector
// and are counted as possibly duplicated. The session's buffers are one
// block allocated at the load: no entry allocates.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/collector.h"
#include "platform.h"

#ifndef JOTTER_VERSION
#define JOTTER_VERSION "0"
#endif

constexpr uint32_t kWireMax = 10 + 8 + kFrameMax + 1;  // "TXNR syslog " frame LF
constexpr int kRing = kRelpWindow + 1;
constexpr int kHeadMax = 9 + 1 + 32 + 1 + 9 + 1;  // TXNR SP COMMAND SP DATALEN SP
static_assert(kHeadMax + kRelpDataMax + 1 <= sizeof relpsession::in, "an answer fits whole");
static_assert(kWireMax <= kRelpSendBytes, "a command fits the send buffer");

constexpr char kOffer[] =
    "relp_version=0\nrelp_software=jotterd," JOTTER_VERSION "\ncommands=syslog";

// The report's text of the last fault, "protocol error (WHY) from" and
// the like, for lose() to put the target after.
static char why[kFaultMax + 96];

bool relpprepare(tcptarget* t) {
  t->session = static_cast<relpsession*>(calloc(1, sizeof(relpsession)));
  if (t->session != nullptr) return true;
  errno = ENOMEM;
  reporterr("cannot allocate a RELP session");
  return false;
}

void relpfree(tcptarget* t) {
  free(t->session);
  t->session = nullptr;
}

// The decimal digits of n at p: their count.
static uint32_t putnumber(char* p, uint32_t n) {
  char digits[10];
  uint32_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (uint32_t i = 0; i < k; i++) p[i] = digits[k - 1 - i];
  return k;
}

// A command's bytes are in out: it waits for its answer.
static void expect(relpsession* s, uint32_t txnr, uint32_t size, int64_t begin, int8_t kind) {
  if (s->waiting == 0) s->waitfrom = readclock();
  relpcmd* c = &s->window[(s->first + s->waiting) % kRing];
  *c = relpcmd {txnr, size, begin, s->given, kind};
  s->waiting++;
}

static uint32_t nexttxnr(relpsession* s) {
  s->txnr = s->txnr >= kRelpTxnrMax ? 1 : s->txnr + 1;
  return s->txnr;
}

// Room for n more bytes at the end of out, what was written moved out of
// the way when the end has less; false when there is none.
static bool roomfor(relpsession* s, uint32_t n) {
  if (s->outat > 0 && sizeof s->out - s->outlen < n) {
    memmove(s->out, s->out + s->outat, s->outlen - s->outat);
    s->outlen -= s->outat;
    s->outat = 0;
  }
  return sizeof s->out - s->outlen >= n;
}

// A command with no frame of the queue's ("TXNR NAME DATALEN[ DATA]" LF);
// false when out has no room for it now.
static bool givecommand(relpsession* s, const char* name, const char* data, int8_t kind) {
  size_t datalen = strlen(data);
  if (!roomfor(s, static_cast<uint32_t>(10 + 1 + strlen(name) + 1 + 10 + 1 + datalen + 1)))
    return false;
  uint32_t txnr = nexttxnr(s);
  int n = snprintf(s->out + s->outlen, sizeof s->out - s->outlen,
                   datalen > 0 ? "%u %s %zu %s\n" : "%u %s %zu\n", txnr, name, datalen, data);
  int64_t begin = s->given;
  s->outlen += static_cast<uint32_t>(n);
  s->given += n;
  expect(s, txnr, 0, begin, kind);
  return true;
}

void relpopen(logdest* d) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  s->first = s->waiting = 0;
  s->txnr = 0;
  s->given = s->sent = 0;
  s->outat = s->outlen = s->inlen = 0;
  s->closing = 0;
  t->ready = 0;
  givecommand(s, "open", kOffer, kOpenCmd);  // out is empty
}

// Frames from the queue's write point into out, each in its command,
// while the window and out have room.
static void givefromqueue(tcptarget* t) {
  relpsession* s = t->session;
  uint32_t size = 0;
  const char* frame = nullptr;
  while (s->waiting < kRelpWindow && roomfor(s, kWireMax) &&
         (frame = nextframe(t, &size)) != nullptr) {
    uint32_t txnr = nexttxnr(s);
    char* p = s->out + s->outlen;
    char* at = p;
    p += putnumber(p, txnr);
    memcpy(p, " syslog ", 8);
    p += 8;
    memcpy(p, frame, size);
    p += size;
    *p++ = '\n';
    int64_t begin = s->given;
    uint32_t n = static_cast<uint32_t>(p - at);
    s->outlen += n;
    s->given += n;
    written(t, size);
    expect(s, txnr, size, begin, kSyslogCmd);
  }
}

// Writes out while the socket takes it, giving more from the queue when
// fill is set; -1 with errno when the connection failed.
static int push(logdest* d, bool fill, bool writable) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  if (t->blocked && !writable) return 0;  // the wait says when there is room
  for (;;) {
    if (fill) givefromqueue(t);
    if (s->outat == s->outlen) return 0;
    iovec v {s->out + s->outat, s->outlen - s->outat};
    ssize_t n = t->tls != nullptr ? tlssend(t, s->out + s->outat, v.iov_len)  // inside TLS
                                  : tcpsend(d->fd, &v, 1);
    t->blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0) return t->blocked || errno == EINTR ? 0 : -1;
    s->outat += static_cast<uint32_t>(n);
    s->sent += n;
    if (s->outat == s->outlen) s->outat = s->outlen = 0;
  }
}

// ==== Answers ==============================================================

// One frame from the collector.
struct relpframe {
  uint64_t txnr;
  const char* command;
  uint32_t commandlen;
  const char* data;
  uint64_t datalen;
};

static bool isdigitc(char c) { return c >= '0' && c <= '9'; }
static bool isalphac(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Up to 10 digits at p[*at..n) into *value; their count.
static int scannumber(const char* p, uint32_t n, uint32_t* at, uint64_t* value) {
  int k = 0;
  *value = 0;
  for (; *at < n && k < 10 && isdigitc(p[*at]); (*at)++, k++)
    *value = *value * 10 + static_cast<uint64_t>(p[*at] - '0');
  return k;
}

// The frame at p, n bytes there: its length once it is whole, 0 while
// more must come, -1 with why set when it is no RELP frame. A fault is
// seen as soon as its bytes have come.
static int64_t parseframe(const char* p, uint32_t n, relpframe* f) {
  uint32_t at = 0;
  int k = scannumber(p, n, &at, &f->txnr);
  if (k > 9 || (at < n && (k == 0 || p[at] != ' '))) {
    snprintf(why, sizeof why, "protocol error (no frame) from");
    return -1;
  }
  if (at++ == n) return 0;
  uint32_t from = at;
  while (at < n && at - from <= 32 && isalphac(p[at])) at++;
  f->command = p + from;
  f->commandlen = at - from;
  if (f->commandlen > 32 || (at < n && (f->commandlen == 0 || p[at] != ' '))) {
    snprintf(why, sizeof why, "protocol error (no frame) from");
    return -1;
  }
  if (at++ == n) return 0;
  k = scannumber(p, n, &at, &f->datalen);
  if (k <= 9 && f->datalen > kRelpDataMax) {
    snprintf(why, sizeof why, "protocol error (DATALEN over %u) from",
             static_cast<unsigned>(kRelpDataMax));
    return -1;
  }
  if (k > 9 || (at < n && (k == 0 || (p[at] != ' ' && p[at] != '\n')))) {
    snprintf(why, sizeof why, "protocol error (no frame) from");
    return -1;
  }
  if (at == n) return 0;
  if (f->datalen > 0) {
    if (p[at] != ' ') {
      snprintf(why, sizeof why, "protocol error (no frame) from");
      return -1;
    }
    at++;
  }
  f->data = p + at;
  if (at + f->datalen >= n) return 0;
  at += static_cast<uint32_t>(f->datalen);
  if (p[at] != '\n') {
    snprintf(why, sizeof why, "protocol error (no LF after the data) from");
    return -1;
  }
  return at + 1;
}

// The answer's status, or -1 when its data does not begin with one.
static int status(const relpframe* f) {
  const char* p = f->data;
  if (f->datalen < 3 || !isdigitc(p[0]) || !isdigitc(p[1]) || !isdigitc(p[2])) return -1;
  if (f->datalen > 3 && p[3] != ' ' && p[3] != '\n') return -1;
  return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

// The first line of the answer's data, printable, cut to fit size.
static void firstline(const relpframe* f, char* out, size_t size) {
  size_t n = 0;
  for (; n < f->datalen && n + 1 < size && f->data[n] != '\n'; n++)
    out[n] = f->data[n] >= ' ' && f->data[n] < 127 ? f->data[n] : '?';
  out[n] = '\0';
}

// The offers of an open's answer, "name=value[,value]" lines after the
// status line: relp_version must be there, and syslog among the commands.
static const char* lackingoffer(const relpframe* f) {
  bool version = false;
  bool syslog = false;
  const char* end = f->data + f->datalen;
  const char* line = static_cast<const char*>(memchr(f->data, '\n', f->datalen));
  while (line != nullptr && line < end) {
    line++;
    const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (eol == nullptr) eol = end;
    const char* eq = static_cast<const char*>(memchr(line, '=', static_cast<size_t>(eol - line)));
    const char* nameend = eq != nullptr ? eq : eol;
    auto named = [&](const char* name) {
      size_t len = strlen(name);
      return static_cast<size_t>(nameend - line) == len && memcmp(line, name, len) == 0;
    };
    if (named("relp_version")) version = true;
    if (named("commands") && eq != nullptr) {
      for (const char* v = eq + 1; v <= eol;) {
        const char* comma = static_cast<const char*>(memchr(v, ',', static_cast<size_t>(eol - v)));
        const char* vend = comma != nullptr ? comma : eol;
        if (vend - v == 6 && memcmp(v, "syslog", 6) == 0) syslog = true;
        v = vend + 1;
      }
    }
    line = eol;
  }
  if (!version) return "no relp_version";
  if (!syslog) return "syslog not offered";
  return nullptr;
}

// A 200 for an entry: it has left; two of them kProveSeconds apart show
// that the session works.
static void delivered(logdest* d, uint32_t size) {
  tcptarget* t = &d->tcp;
  acknowledged(t, size);
  if (t->proven) return;
  time_t now = readclock();
  if (t->firstack == 0)
    t->firstack = now;
  else if (now - t->firstack >= kProveSeconds)
    proven(d);
}

// The session ended in order at the stop: nothing is reported, and what
// the collector did not answer goes back into the queue.
static void closedinorder(logdest* d) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  s->closed = 1;
  s->waiting = 0;
  putback(t);
  tlsend(t, true);
  close(d->fd);
  d->fd = -1;
  t->state = kIdle;
  t->ready = 0;
  if (debug) printf("closed @@%s\n", t->target.hostname);
}

// One frame from the collector acted on: 0, 1 when it ended the session
// in order, -1 when the connection must end (why says why).
static int answer(logdest* d, const relpframe* f) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  auto is = [&](const char* name) {
    return f->commandlen == strlen(name) && memcmp(f->command, name, f->commandlen) == 0;
  };
  if (is("serverclose") && f->txnr == 0) {
    if (s->closing) {
      closedinorder(d);
      return 1;
    }
    snprintf(why, sizeof why, "connection closed by");
    return -1;
  }
  if (!is("rsp")) {
    snprintf(why, sizeof why, "protocol error (command \"%.*s\") from",
             static_cast<int>(f->commandlen), f->command);
    return -1;
  }
  if (s->waiting == 0) {
    snprintf(why, sizeof why, "protocol error (answer %llu to no command) from",
             static_cast<unsigned long long>(f->txnr));
    return -1;
  }
  relpcmd c = s->window[s->first];
  if (f->txnr != c.txnr) {
    snprintf(why, sizeof why, "protocol error (answer %llu to command %u) from",
             static_cast<unsigned long long>(f->txnr), c.txnr);
    return -1;
  }
  s->first = (s->first + 1) % kRing;
  s->waiting--;
  s->waitfrom = readclock();
  int code = status(f);
  if (c.kind == kCloseCmd) {
    closedinorder(d);
    return 1;
  }
  char text[64];
  firstline(f, text, sizeof text);
  if (code < 0) {
    snprintf(why, sizeof why, "protocol error (answer %u without a status) from", c.txnr);
    return -1;
  }
  if (c.kind == kOpenCmd) {
    const char* lacking = code == 200 ? lackingoffer(f) : text;
    if (lacking != nullptr) {
      snprintf(why, sizeof why, "session refused (%s) by", lacking);
      return -1;
    }
    t->ready = 1;
    if (debug) printf("session open @@%s\n", t->target.hostname);
    return 0;
  }
  if (code == 200) {
    delivered(d, c.size);
    return 0;
  }
  acknowledged(t, c.size);  // refused: it leaves, and is told
  s->refused++;
  snprintf(s->refusal, sizeof s->refusal, "%s", text);
  if (debug) printf("@@%s refused an entry: %s\n", t->target.hostname, text);
  return 0;
}

// Reads what the collector sent, once, and acts on each whole frame: 0,
// 1 when the session ended in order, -1 with errno and *what when the
// connection must end.
static int takeanswers(logdest* d, const char** what) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  ssize_t got = t->tls != nullptr ? tlsrecv(t, s->in + s->inlen, sizeof s->in - s->inlen)
                                  : tcpreceive(d->fd, s->in + s->inlen, sizeof s->in - s->inlen);
  if (got <= 0) {
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (got == 0) errno = 0;
    *what = "connection closed by";
    return -1;
  }
  s->inlen += static_cast<uint32_t>(got);
  uint32_t at = 0;
  while (at < s->inlen) {
    relpframe f {};
    int64_t len = parseframe(s->in + at, s->inlen - at, &f);
    int r = len < 0 ? -1 : len == 0 ? 0 : answer(d, &f);
    if (r != 0) {
      errno = 0;
      *what = why;
      return r;
    }
    if (len == 0) break;
    at += static_cast<uint32_t>(len);
  }
  memmove(s->in, s->in + at, s->inlen - at);
  s->inlen -= at;
  return 0;
}

// ==== The wait's part and the stop =========================================

// More of the queue can go now: the session is open, the window has room.
static bool cangive(const tcptarget* t) {
  const relpsession* s = t->session;
  return t->ready && !s->closing && s->waiting < kRelpWindow && t->queued > 0;
}

void relpwatch(const logdest* d, fd_set* writefds, int* waitms) {
  const tcptarget* t = &d->tcp;
  const relpsession* s = t->session;
  time_t t0 = readclock();
  if (!t->ready)
    lowerwait(waitms, untilms(t->upsince + kTcpConnectSeconds, t0));
  else if (s->waiting > 0)
    lowerwait(waitms, untilms(s->waitfrom + kTcpDeadSeconds, t0));
  if (s->closeat != 0 && !s->closing) {
    int64_t ns = s->closeat - monotonicnanos();
    lowerwait(waitms, ns <= 0 ? 0 : ns / 1000000 + 1);
  }
  if (s->outat < s->outlen || (cangive(t) && (t->blocked || t->queued >= kBatchBytes)))
    FD_SET(d->fd, writefds);
  else if (cangive(t))
    *waitms = 0;
}

int relpserve(logdest* d, bool readable, bool writable, bool idle, const char** what) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  if (readable) {
    int r = takeanswers(d, what);
    if (r != 0) return r < 0 ? -1 : 0;
  }
  time_t now = readclock();
  if (!t->ready && now >= t->upsince + kTcpConnectSeconds) {
    errno = ETIMEDOUT;
    *what = "connect to";
    return -1;
  }
  if (t->ready && s->waiting > 0 && now >= s->waitfrom + kTcpDeadSeconds) {
    errno = ETIMEDOUT;
    *what = "no answer from";
    return -1;
  }
  if (t->ready && s->closeat != 0 && !s->closing &&
      (t->entries == 0 || monotonicnanos() >= s->closeat) &&
      givecommand(s, "close", "", kCloseCmd)) {
    s->closing = 1;
    writable = true;  // the close goes at once
  }
  bool fill = cangive(t) && (writable || idle || t->queued >= kBatchBytes);
  if (push(d, fill, writable) < 0) {
    *what = "send to";
    return -1;
  }
  return 0;
}

int64_t relpbreak(logdest* d) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  int64_t reached = 0;
  for (int i = 0; i < s->waiting; i++) {
    const relpcmd* c = &s->window[(s->first + i) % kRing];
    if (c->kind != kSyslogCmd) continue;
    if (c->begin < s->sent) reached++;
    if (c->end <= s->sent) s->dupes++;
  }
  s->waiting = 0;
  s->outat = s->outlen = s->inlen = 0;
  s->closing = 0;
  t->ready = 0;
  putback(t);
  return reached;
}

bool relpstopping(logdest* d, int64_t closeat) {
  const tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  s->closeat = closeat;
  if (s->closed) return false;
  return t->state != kIdle || t->entries > 0;
}

void relpfinish(logdest* d) {
  tcptarget* t = &d->tcp;
  relpsession* s = t->session;
  if (d->fd >= 0) {
    if (t->state == kConnected) {
      s->waiting = 0;
      s->outat = s->outlen = s->inlen = 0;
      putback(t);
    }
    tlsend(t, false);
    close(d->fd);
    d->fd = -1;
    t->state = kIdle;
    t->ready = 0;
  }
  s->closeat = 0;
  s->closing = 0;
  s->closed = 0;
}

void relptellcounts(logdest* d) {
  relpsession* s = d->tcp.session;
  if (s->refused > 0) {
    char what[sizeof s->refusal + 16];
    snprintf(what, sizeof what, "refused: %s", s->refusal);
    int64_t n = s->refused;
    s->refused = 0;
    tellcount(d, "", n, what);
  }
  if (s->dupes > 0) {
    int64_t n = s->dupes;
    s->dupes = 0;
    tellcount(d, "", n, "possibly duplicated");
  }
}
