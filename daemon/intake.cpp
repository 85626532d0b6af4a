// intake.cpp -- turns one received datagram into messages: split at NUL
// bytes, decode each priority prefix, hand each message to routing in place.
#include <cstdio>
#include <cstring>

#include "jotterd.h"

void splitmsgs(const char* host, char* buf, int len) {
  if (debug) printf("strlen = %lu, len = %d\n", static_cast<unsigned long>(strlen(buf)), len);
  // Every NUL ends a message; the one behind the last byte ends the last.
  char* end = buf + len;
  for (char* start = buf;;) {
    auto* nul = static_cast<char*>(memchr(start, '\0', static_cast<size_t>(end - start) + 1));
    parsemsg(host, start, static_cast<size_t>(nul - start));
    if (nul == end) break;
    start = nul + 1;
  }
}

void parsemsg(const char* host, char* msg, size_t len) {
  if (debug) printf("%s\n", msg);
  uint32_t pri = kPriDefault;
  const char* p = msg;
  if (*p == '<') {
    p++;
    pri = 0;
    while (*p >= '0' && *p <= '9') {
      pri = pri * 10 + static_cast<uint32_t>(*p - '0');  // wraps, by design
      p++;
    }
    if (*p == '>') p++;
  }
  if ((pri & ~kPriBits) != 0) pri = kPriDefault;
  if (facilityof(pri) == 0) pri = levelof(pri) | kOutsideKern;  // no kern from outside
  logmsg(static_cast<int>(pri), p, len - static_cast<size_t>(p - msg), host, 0);
}
