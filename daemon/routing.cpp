// routing.cpp -- logmsg, the one road of every message: timestamp it, pick
// the destinations whose masks take it, and either write it or count it as
// a repeat of that destination's previous message.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

// ==== Timestamp ============================================================

// stamp follows now; it is formatted only when the second changes. The
// formatted text is kept here and copied out at every call, so that stamp
// is right whatever else has been done to it since.
static void setstamp() {
  static time_t stampedfor = -1;
  static char text[64];
  static_assert(sizeof text > kStampLen, "the formatted stamp and its terminator fit");
  if (now != stampedfor) {
    stampedfor = now;
    tm local {};
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local) != kStampLen) {
      // A year outside 1000..9999 has no 19-character form; keep the field full.
      memset(text, '?', kStampLen);
    }
    text[kStampLen] = '\0';
  }
  memcpy(stamp, text, kStampLen + 1);
}

// ==== Helpers ==============================================================

// Keep host in d, cut to fit; a cut one is marked as such.
static void savehost(logdest* d, const char* host) {
  size_t n = strnlen(host, sizeof d->lasthost);
  d->lasthostcut = n == sizeof d->lasthost;
  if (d->lasthostcut) n--;
  memcpy(d->lasthost, host, n);
  d->lasthost[n] = '\0';
}

// A saved host that had to be cut matches no host: the cut name could be
// another host's whole name. Lengths are compared before any text.
static bool isrepeat(const logdest* d, const char* text, size_t len, const char* host) {
  return static_cast<size_t>(d->lastlen) == len && !d->lasthostcut &&
         memcmp(d->lasttext, text, len) == 0 && strcmp(d->lasthost, host) == 0;
}

// ==== Paths through routing ================================================

// No configuration loaded: every message to the console, one entry each.
static void toconsole(const char* text, const char* host) {
  int fd = openconsole();
  if (fd < 0) return;  // the console is gone: the message is lost, unreported
  consdest.fd = static_cast<int16_t>(fd);
  memcpy(consdest.laststamp, stamp, sizeof consdest.laststamp);
  savehost(&consdest, host);
  Kind before = consdest.kind;
  emitentry(&consdest, text);
  // A writer that switched the console off has closed its descriptor.
  if (before == Kind::UNUSED || consdest.kind != Kind::UNUSED) close(consdest.fd);
}

static void repeated(logdest* d) {
  memcpy(d->laststamp, stamp, sizeof d->laststamp);
  d->lastusec = nowusec;
  d->repeats++;
  int32_t interval = repeatintervals[static_cast<size_t>(d->backoff)];
  if (debug)
    printf("msg repeated %d times, %ld sec of %d\n", d->repeats,
           static_cast<long>(now - d->lastwrite), interval);
  if (static_cast<uint32_t>(now) > static_cast<uint32_t>(d->lastwrite + interval)) flushrepeats(d);
}

// The next notice waits longer, up to the last interval, until a fresh
// message starts the back-off over.
void flushrepeats(logdest* d) {
  emitentry(d, nullptr);
  if (d->backoff < kBackoffMax) d->backoff++;
}

static void fresh(logdest* d, int pri, const char* text, size_t len, const char* host) {
  if (d->repeats != 0) emitentry(d, nullptr);  // pending repeats first
  d->backoff = 0;
  memcpy(d->laststamp, stamp, sizeof d->laststamp);
  d->lastusec = nowusec;
  savehost(d, host);
  d->lastpri = pri;
  if (len <= static_cast<size_t>(kSavedMax)) {
    d->lastlen = static_cast<int32_t>(len);
    memcpy(d->lasttext, text, len + 1);
    emitentry(d, nullptr);
  } else {
    d->lasttext[0] = '\0';
    d->lastlen = 0;
    emitentry(d, text);
  }
}

void logmsg(int pri, const char* text, const char* host, int flags) {
  logmsg(pri, text, strlen(text), host, flags);
}

void logmsg(int pri, const char* text, size_t len, const char* host, int flags) {
  if (debug)
    printf("logmsg: pri %o, flags %x, from %s, msg %s\n", static_cast<unsigned>(pri),
           static_cast<unsigned>(flags), host, text);
  // Stamps need the second alone, which costs far less to read than the
  // microsecond clock; a collector's frames carry the microseconds, so
  // they are read while one is configured.
  if (usecclock) {
    nowusec = readclockusec();
    now = static_cast<time_t>(nowusec / 1000000);
  } else {
    now = readclock();
    nowusec = static_cast<int64_t>(now) * 1000000;
  }
  setstamp();
  bool mark = (flags & kMarkFlag) != 0;
  unsigned fac = mark ? kMarkSlot : facilityof(static_cast<unsigned>(pri));
  uint8_t bit = levelbit(static_cast<unsigned>(pri));

  if (!configured) {
    toconsole(text, host);
    return;
  }
  // Facilities above the mark slot have no mask: no destination takes them.
  if (fac >= static_cast<unsigned>(kNumMasks)) return;
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if ((d->levelmask[fac] & bit) == 0) continue;
    if (mark) {
      // Destinations that had output within half the interval skip the mark.
      if (static_cast<uint32_t>(now - d->lastwrite) < static_cast<uint32_t>(mark_interval / 2))
        continue;
    } else if (isrepeat(d, text, len, host)) {
      repeated(d);
      continue;
    }
    fresh(d, pri, text, len, host);
  }
}

// While no configuration is loaded every message reaches the console;
// afterwards those that a line naming the console takes (a TTY record, or
// a FILE one where the console device is a plain file).
bool consoletakes(int pri) {
  if (!configured) return true;
  unsigned fac = facilityof(static_cast<unsigned>(pri));
  uint8_t bit = levelbit(static_cast<unsigned>(pri));
  if (fac >= static_cast<unsigned>(kNumMasks)) return false;
  for (const logdest* d = destlist; d != nullptr; d = d->next) {
    bool console = (d->kind == Kind::TTY || d->kind == Kind::FILE || d->kind == Kind::CONSOLE) &&
                   isconsolename(d->path);
    if (console && (d->levelmask[fac] & bit) != 0) return true;
  }
  return false;
}
