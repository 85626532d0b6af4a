// frame.cpp -- an entry as a collector takes it: one RFC 5424 message
// (PRI, version, the time the entry was routed at to the microsecond, the
// host, APP-NAME and PROCID from the classic "tag[pid]: " header, no
// structured data, the rest as MSG) in an RFC 6587 octet-counted frame.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collector/collector.h"

constexpr int kAppMax = 48;    // APP-NAME's limit
constexpr int kProcMax = 128;  // PROCID's limit

// usec as RFC 3339 local time with microseconds and the zone, as in
// 2026-12-18T21:30:00.123456+00:00: 32 characters into out (33 bytes).
// The frame's head is put together piece by piece: every field is
// bounded, so it always fits its buffer, and no format string is read for
// each entry.
static char* put(char* w, const char* s, size_t n) {
  memcpy(w, s, n);
  return w + n;
}

static char* putdecimal(char* w, size_t v) {
  char digits[20];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (k > 0) *w++ = digits[--k];
  return w;
}

// The time in RFC 3339 form with microseconds and the local zone,
// "YYYY-MM-DDTHH:MM:SS.uuuuuu+hh:mm"; the second's part is made once a
// second.
static char* putstamp(char* w, int64_t usec) {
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
  w = put(w, secs, sizeof secs - 1);
  *w++ = '.';
  int frac = static_cast<int>(usec % 1000000);
  for (int k = 5; k >= 0; k--, frac /= 10) w[k] = static_cast<char>('0' + frac % 10);
  return put(w + 6, zone, 6);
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
static char* puthost(char* w, const char* host) {
  size_t n = 0;
  for (; host[n] != '\0' && n < static_cast<size_t>(kHostMax); n++)
    w[n] = (host[n] > ' ' && host[n] < 127) ? host[n] : '?';
  if (n == 0) w[n++] = '-';
  return w + n;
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
  classic h = parseclassic(text);
  size_t msglen = len - static_cast<size_t>(h.msg - text);
  if (msglen > static_cast<size_t>(kMsgMax)) msglen = kMsgMax;
  char head[kFrameMax - kMsgMax];  // "<PRI>1 TIMESTAMP HOST APP PROCID - - "
  char* w = head;
  *w++ = '<';
  w = putdecimal(w, static_cast<size_t>(rfcpri(d->lastpri)));
  w = put(w, ">1 ", 3);
  w = putstamp(w, d->lastusec);
  *w++ = ' ';
  w = puthost(w, d->lasthost);
  *w++ = ' ';
  w = h.app ? put(w, h.app, static_cast<size_t>(h.applen)) : put(w, "-", 1);
  *w++ = ' ';
  w = h.proc ? put(w, h.proc, static_cast<size_t>(h.proclen)) : put(w, "-", 1);
  w = put(w, " - - ", 5);
  size_t n = static_cast<size_t>(w - head);
  char count[24];
  size_t c = static_cast<size_t>(putdecimal(count, n + msglen) - count);
  count[c++] = ' ';
  iovec part[3] = {{count, c}, {head, n}, {const_cast<char*>(h.msg), msglen}};
  enqueueframe(&d->tcp, part, 3, static_cast<uint32_t>(c + n + msglen));
}
