// link.cpp -- the TCP connection to a collector. It is never waited for:
// connects are non-blocking and retried with a back-off, the receive
// loop's wait watches it (for a collector's close before anything more is
// written into it, for the end of a connect, for room to write), and
// writes take only what the socket holds. What the collector's host has
// acknowledged (the kernel's count of bytes not yet acknowledged, read
// after writes and at the tick) leaves the queue; what a connection that
// breaks had not acknowledged goes again on the next one. The tick tells
// what was dropped, put back or possibly lost. A RELP target's session
// (relp.cpp) runs on the same connection and is told its events here; its
// entries leave the queue at their answers, not at the kernel's count.
// The link says whether it takes entries now (ready); what would wait
// meanwhile is the queue's and its spool's business. A TLS target
// (tls.cpp) runs its handshake on the connection before a byte of an entry
// goes: only a verified session counts as connected, and RELP runs inside
// it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/collector.h"
#include "platform.h"

constexpr int kSendIov = 16;        // chunks one write takes at most
constexpr int32_t kRetryFirst = 1;  // seconds: the back-off starts here,
constexpr int32_t kRetryLast = 30;  // doubles, and stops here

constexpr int64_t kHeardMax = 64 * 1024;  // bytes a collector may send on one connection

// "WHAT @@TARGET", and ": WHY" when there is a reason beyond errno's.
static void report(const logdest* d, const char* what, const char* why = nullptr) {
  char text[kReportMax];
  if (why != nullptr)
    snprintf(text, sizeof text, "%s @@%s: %s", what, d->tcp.target.hostname, why);
  else
    snprintf(text, sizeof text, "%s @@%s", what, d->tcp.target.hostname);
  reporterr(text);
}

// One report of a count, "@@HOST: N entries WHAT".
void tellcount(const logdest* d, const char* before, int64_t n, const char* what) {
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
  if (t->relp) relptellcounts(d);
  spooltell(t, drops);
}

// The back-off starts over once a connection has shown that it works: its
// collector acknowledged data, and did again kProveSeconds later. A
// handshake alone proves nothing: a collector over its session limit, or a
// port that is no collector, accepts and closes at once.
void proven(logdest* d) {
  tcptarget* t = &d->tcp;
  t->proven = 1;
  t->retry = kRetryFirst;
  t->takenhere = 0;
  tlsproven(t);
  if (debug) printf("@@%s works\n", t->target.hostname);
}

// A collector reads what its host acknowledges and keeps it within a
// moment: what a connection that ends had acknowledged in the second of
// its end and the one before may not have been kept, and is counted as
// possibly lost. Plain TCP tells no more: a collector that holds entries
// longer without storing them (one that stopped reading, or keeps a queue
// of its own) may lose more when it crashes.
static void noteacked(tcptarget* t, int64_t frames, time_t now) {
  if (now > t->ackedsec) {  // a clock set back stays in the newest second
    t->ackedbefore = now == t->ackedsec + 1 ? t->ackednow : 0;
    t->ackednow = 0;
    t->ackedsec = now;
  }
  t->ackednow += frames;
}

// The frames acknowledged in the second now and the one before it; a clock
// set back counts all that the record holds.
static int64_t recentacks(const tcptarget* t, time_t now) {
  if (now <= t->ackedsec) return t->ackednow + t->ackedbefore;
  return now == t->ackedsec + 1 ? t->ackednow : 0;
}

// What the collector's host has acknowledged since the last look: those
// frames leave the queue. One system call, made only while something
// written waits for its acknowledgment.
static void takeacks(logdest* d) {
  tcptarget* t = &d->tcp;
  if (t->unacked == 0) return;
  int64_t outq = t->tls != nullptr ? tlsunacked(t, d->fd) : tcpunacked(d->fd);
  int64_t taken = t->unacked - outq;
  if (outq < 0 || taken <= t->frontacked) return;  // not known, or nothing new: all stays
  int64_t frames = acknowledged(t, taken);
  time_t now = readclock();
  if (frames > 0) noteacked(t, frames, now);
  if (t->proven) return;
  t->takenhere += frames;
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
// run. What it had not acknowledged goes back into the queue. What it
// acknowledged before it had shown that it works is possibly lost when it
// broke; at any other end that the collector's side made, in order or
// not, what it acknowledged last (see noteacked). The first failure of an
// outage is reported, with its error or why (a TLS refusal's reason,
// reported again when it is a new one).
static void lose(logdest* d, int err, const char* what, tcpend how, const char* why = nullptr) {
  tcptarget* t = &d->tcp;
  t->ready = 0;
  if (d->fd >= 0 && t->state == kConnected && t->relp) {
    t->again += relpbreak(d);  // its answers said what it took
  } else if (d->fd >= 0 && t->state == kConnected) {
    takeacks(d);  // the kernel's last word on what this connection took
    if (how == kBroken && !t->proven)
      t->risked += t->takenhere;
    else if (how != kClosedHere)
      t->risked += recentacks(t, readclock());
    t->again += putback(t);
  }
  tlsend(t, false);
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
  t->state = kIdle;
  t->retryat = readclock() + t->retry;
  bool first = t->retry == kRetryFirst;
  t->retry = t->retry >= kRetryLast / 2 ? kRetryLast : t->retry * 2;
  if (debug)
    printf("%s @@%s: %s, again in %d s\n", what, t->target.hostname,
           why != nullptr ? why : strerror(err), static_cast<int>(t->retryat - readclock()));
  if (first || (why != nullptr && tlsnews(t))) {
    errno = why != nullptr ? 0 : err;  // a reason stands for the error's text
    report(d, what, why);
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

// The connection takes entries: plain TCP once connected, TLS once the
// handshake has verified the collector.
static void connected(logdest* d) {
  tcptarget* t = &d->tcp;
  t->state = kConnected;
  t->blocked = 0;
  t->proven = 0;
  t->firstack = 0;
  t->takenhere = 0;
  t->heard = 0;
  t->ackedsec = 0;
  t->ackednow = t->ackedbefore = 0;
  if (debug) printf("connected @@%s\n", t->target.hostname);
  if (t->relp)
    relpopen(d);  // ready once its open is answered
  else
    t->ready = 1;
}

// The TCP connect has completed: a TLS target's handshake starts, its time
// counted from now.
static void linked(logdest* d) {
  tcptarget* t = &d->tcp;
  if (t->tls == nullptr) {
    connected(d);
    return;
  }
  if (tlsbegin(t, d->fd) != 0) {
    lose(d, errno, "TLS handshake with", kClosedHere);
    return;
  }
  t->state = kHandshaking;
  t->upsince = readclock();
}

// A handshake step that the wait allowed, or that its time asked for.
static void handshake(logdest* d) {
  tcptarget* t = &d->tcp;
  int r = tlshandshake(t);
  if (r > 0) {
    t->upsince = readclock();  // a RELP open's answer gets its own time
    connected(d);
    if (debug) printf("verified @@%s\n", t->target.hostname);
  } else if (r < 0) {
    lose(d, 0, "TLS handshake with", kClosedHere, tlswhy(t));
  } else if (readclock() >= t->upsince + kTlsHandshakeSeconds) {
    lose(d, ETIMEDOUT, "TLS handshake with", kClosedHere);
  }
}

static void startconnect(logdest* d) {
  tcptarget* t = &d->tcp;
  if (t->tls != nullptr && !tlsusable(t)) {  // reported at the load: a reload must mend it
    lose(d, 0, "no usable TLS settings for", kClosedHere);
    return;
  }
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
    linked(d);
}

// Writes what the connection takes now, then looks once at what it has
// acknowledged; false when it broke.
static bool push(logdest* d) {
  tcptarget* t = &d->tcp;
  bool wrote = false;
  while (t->queued > 0) {
    iovec iov[kSendIov];
    int n = sendable(t, iov, kSendIov);
    // TLS takes one piece at a time, and the same again after EAGAIN.
    ssize_t sent = t->tls != nullptr
                       ? tlssend(t, static_cast<const char*>(iov[0].iov_base), iov[0].iov_len)
                       : tcpsend(d->fd, iov, n);
    t->blocked = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (sent < 0) {
      if (t->blocked || errno == EINTR) break;
      lose(d, errno, "send to", kBroken, errno == EPROTO ? tlswhy(t) : nullptr);
      return false;
    }
    written(t, static_cast<size_t>(sent));
    wrote = true;
  }
  if (wrote) takeacks(d);
  return true;
}

// What a TLS collector said, read and dropped as over plain TCP: 0 while
// the session stands, 1 when the collector ended it in order, -1 and
// errno when it failed.
static int tlsreadback(tcptarget* t) {
  char scrap[kTcpReadBack];
  ssize_t n = tlsrecv(t, scrap, sizeof scrap);
  if (n > 0) {
    t->heard += n;
    return 0;
  }
  if (n == 0) {
    errno = 0;
    return 1;
  }
  return errno == EAGAIN ? 0 : -1;
}

// Entries refused while the queue was full are told once it has room
// again, at half full, and at every tick while it stays full.
static void telldropped(logdest* d) {
  tcptarget* t = &d->tcp;
  spooltell(t, false);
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

// A TLS target whose settings a reload changed: its connection goes and
// the next one starts at once. What it had not acknowledged goes again.
static void restart(logdest* d) {
  tcptarget* t = &d->tcp;
  t->ready = 0;
  if (d->fd >= 0 && t->state == kConnected && t->relp) {
    t->again += relpbreak(d);
  } else if (d->fd >= 0 && t->state == kConnected) {
    takeacks(d);
    t->again += putback(t);
  }
  tlsend(t, false);
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
  t->state = kIdle;
  t->retryat = readclock();
}

// Takes over the connection and queue of an old record for the same target;
// a TLS target takes the new line's settings.
static bool adopt(logdest* d) {
  for (logdest** p = &carried; *p != nullptr; p = &(*p)->next) {
    logdest* old = *p;
    if (strcmp(old->tcp.target.hostname, d->tcp.target.hostname) != 0) continue;
    *p = old->next;
    tlslink* fresh = d->tcp.tls;
    d->tcp = old->tcp;
    d->fd = old->fd;
    d->tcp.queuemax = tcp_queue;
    if (fresh != nullptr) {
      if (!tlssame(d->tcp.tls, fresh)) restart(d);  // made under the old settings
      tlscarry(&d->tcp, fresh);
    }
    free(old);
    return true;
  }
  return false;
}

// "relp://host[:port]" is a collector over RELP, whose port is 2514 when
// none is written; "tls://host[:port] settings" one over TLS, whose port
// is 6514, and "relp+tls://host[:port] settings" RELP inside TLS, on 2514;
// anything else is "host[:port]" over plain TCP.
void tcptarget_init(logdest* d, const char* hostport) {
  tcptarget* t = &d->tcp;
  constexpr char kRelpScheme[] = "relp://";
  constexpr char kRelpTlsScheme[] = "relp+tls://";
  size_t tls = tlsscheme(hostport);
  t->relp = strncmp(hostport, kRelpScheme, sizeof kRelpScheme - 1) == 0 ||
                    strncmp(hostport, kRelpTlsScheme, sizeof kRelpTlsScheme - 1) == 0
                ? 1
                : 0;
  size_t scheme = tls > 0 ? tls : t->relp ? sizeof kRelpScheme - 1 : 0;
  const char* settings = hostport + (tls > 0 ? strcspn(hostport, " \t") : strlen(hostport));
  snprintf(t->target.hostname, sizeof t->target.hostname, "%.*s",
           static_cast<int>(settings - hostport), hostport);
  snprintf(t->name, sizeof t->name, "%s", t->target.hostname + scheme);
  t->port = t->relp ? htons(kRelpPort) : tls > 0 ? htons(kTlsPort) : syslogport();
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
  if (tls > 0 && !tlsload(t, settings)) return;
  d->kind = Kind::FORWTCP;
  usecclock = true;  // its frames carry the microsecond an entry was routed at
  if (adopt(d)) return;
  if (t->relp && !relpprepare(t)) {
    d->kind = Kind::UNUSED;
    return;
  }
  d->fd = -1;
  t->state = kIdle;
  t->retry = kRetryFirst;
  t->retryat = 0;  // the first wait starts the connect
  t->queuemax = tcp_queue;
  spoolopen(t);
}

void tcpcarry(logdest* d) {
  d->next = carried;
  carried = d;
}

// The spools that the load opened tell what they cut off, once the new
// list is in place, and the folder's spools that no line names are told.
void tcpdropcarried() {
  while (carried != nullptr) {
    logdest* d = carried;
    carried = d->next;
    tcpclose(d);
    free(d);
  }
  for (logdest* d = destlist; d != nullptr; d = d->next)
    if (d->kind == Kind::FORWTCP) spooltell(&d->tcp, false);
  spoolstale();
}

// Entries that never left the daemon: those written into the connection
// are the kernel's, which goes on sending them after the close, and those
// in a spool are the next start's.
static int64_t unsent(const logdest* d) {
  const tcptarget* t = &d->tcp;
  int64_t inkernel = t->state == kConnected ? inflight(t) : 0;
  if (t->spool == nullptr) return t->entries - inkernel;
  int64_t spooled = t->entries - unspooled(t);  // the first frames in memory
  return unspooled(t) - (inkernel > spooled ? inkernel - spooled : 0);
}

void tcpclose(logdest* d) {
  tcptarget* t = &d->tcp;
  if (d->fd >= 0 && t->state == kConnected && !t->relp) push(d);
  if (d->fd >= 0 && t->state == kConnected && !t->relp) takeacks(d);
  if (t->relp) relpfinish(d);  // what has no answer is not sent
  tellcounts(d, true);
  int64_t kept = spoolkeep(t);
  if (kept > 0) tellcount(d, "", kept, "kept in the spool");
  if (int64_t n = unsent(d); n > 0) tellcount(d, "", n, "not sent");
  spoolclose(t);
  tlsend(t, true);
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
  freequeue(t);
  relpfree(t);
  tlsfree(t);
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
int64_t untilms(time_t when, time_t now) {
  return when <= now ? 0 : static_cast<int64_t>(when - now) * 1000;
}

void lowerwait(int* waitms, int64_t ms) {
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
    } else if (t->state == kHandshaking) {
      if (tlswantswrite(t)) FD_SET(d->fd, writefds);
      lowerwait(waitms, untilms(t->upsince + kTlsHandshakeSeconds, t0));
      if (time_t due = tlsdue(t); due != 0) lowerwait(waitms, untilms(due, t0));
    } else if (t->relp) {
      relpwatch(d, writefds, waitms);
      if (tlswantswrite(t)) FD_SET(d->fd, writefds);  // the session's own write waits for room
      if (tlspending(t)) *waitms = 0;                 // read already, not yet taken
    } else if (t->tls != nullptr && tlswantswrite(t)) {
      FD_SET(d->fd, writefds);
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
      readable = readable || tlspending(t);              // what the session read ahead
    }
    if (t->state == kConnecting && (readable || writable)) {
      int err = tcpconnecterror(d->fd);
      if (err != 0) {
        lose(d, err, "connect to", kClosedHere);
        continue;
      }
      linked(d);
      if (t->state == kHandshaking) handshake(d);  // its hello goes at once
      readable = false;                            // nothing said yet
    } else if (t->state == kConnecting) {
      if (t0 >= t->upsince + kTcpConnectSeconds) lose(d, ETIMEDOUT, "connect to", kClosedHere);
      continue;
    } else if (t->state == kHandshaking) {
      if (readable || writable || t0 >= t->upsince + kTlsHandshakeSeconds ||
          (tlsdue(t) != 0 && t0 >= tlsdue(t)))
        handshake(d);
      readable = false;  // the handshake read what there was
      writable = writable && t->state == kConnected;
    } else if (t->state == kIdle && t->retryat <= t0 && (t->queued > 0 || t->retryat == 0)) {
      startconnect(d);
    }
    if (t->state != kConnected) continue;
    if (t->relp) {
      const char* what = "";
      if (relpserve(d, readable, writable, idle, &what) < 0)
        lose(d, errno, what, kBroken);
      else
        telldropped(d);
      continue;
    }
    // A close that the wait saw comes first: nothing goes into it. What a
    // collector says is read and dropped, a bounded piece at each wait;
    // one that goes on talking is no plain collector and is left.
    if (readable) {
      int closed = t->tls != nullptr ? tlsreadback(t) : tcpreadback(d->fd, &t->heard);
      if (closed != 0) {
        lose(d, errno, "connection closed by", closed > 0 ? kClosedByPeer : kBroken,
             closed < 0 && errno == EPROTO ? tlswhy(t) : nullptr);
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
    if (d->tcp.state == kConnected && !d->tcp.relp) takeacks(d);
    spoolsync(&d->tcp);  // what idle connections acknowledged
    refill(&d->tcp);     // after a read back that failed
    tellcounts(d, true);
  }
}

// The receive loop's part around a wait of its own, until the queues are
// written or the time is up; a target that is not connected gets one
// connect, back-off or not. With no time, one round that waits for nothing.
// A RELP target goes on until its entries are answered and then closes its
// session, giving the close by the last fifth of the time whatever is
// left; what has no answer when the time is up goes back into its queue.
void tcpdrain(int64_t nanos) {
  int64_t deadline = monotonicnanos() + nanos;
  int64_t closeat = deadline - nanos / 5;
  for (logdest* d = destlist; d != nullptr; d = d->next)
    if (d->kind == Kind::FORWTCP) d->tcp.lasttry = nanos > 0 ? 0 : 1;
  for (bool first = true;; first = false) {
    bool left = false;
    for (logdest* d = destlist; d != nullptr; d = d->next) {
      tcptarget* t = &d->tcp;
      if (d->kind != Kind::FORWTCP) continue;
      if (t->relp ? !relpstopping(d, closeat) : t->queued == 0) continue;
      if (t->state == kIdle && t->lasttry++ != 0) continue;
      if (t->state == kIdle) t->retryat = readclock();  // due now
      left = true;
    }
    int64_t rest = deadline - monotonicnanos();
    if (!left || (rest <= 0 && !first)) break;
    fd_set readfds;
    fd_set writefds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    int waitms = rest > 0 ? static_cast<int>(rest / 1000000) + 1 : 0;
    int nfds = tcpwatch(&readfds, &writefds, 0, &waitms);
    sigbits took = 0;
    int n = waitinput(nfds, &readfds, &writefds, waitms, &took);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      FD_ZERO(&readfds);
      FD_ZERO(&writefds);
    }
    tcpserve(&readfds, &writefds, true);
  }
  for (logdest* d = destlist; d != nullptr; d = d->next)
    if (d->kind == Kind::FORWTCP && d->tcp.relp) relpfinish(d);
}

void tcpreportunsent() {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind != Kind::FORWTCP) continue;
    tcptarget* t = &d->tcp;
    if (t->state == kConnected && !t->relp) takeacks(d);
    tellcounts(d, false);
    int64_t kept = spoolkeep(t);  // the spool stays open for the daemon's last words
    int64_t n = unsent(d);
    if (kept > 0) tellcount(d, "", kept, "kept in the spool");
    spooltell(t, true, true);
    if (n == 0 && t->dropped == 0) continue;
    char text[kReportMax];
    snprintf(text, sizeof text, "@@%s: %lld entries not sent, %lld dropped", t->target.hostname,
             static_cast<long long>(n), static_cast<long long>(t->dropped));
    t->dropped = 0;
    errno = 0;
    reporterr(text);
  }
}
