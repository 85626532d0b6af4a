// peername.cpp -- names the sender of a UDP datagram from its address, with
// this machine's own domain stripped, so that repeats tell hosts apart.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

static char dotted[32];   // the dotted quad; every conversion overwrites it
static char named[256];   // a stripped name, cut at the local domain

static void formquad(const sockaddr_in* from) {
  const auto* b = reinterpret_cast<const unsigned char*>(&from->sin_addr);
  snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

const char* cvthname(const sockaddr_in* from) {
  formquad(from);
  if (debug) printf("cvthname(%s)\n", dotted);
  if (from->sin_family != AF_INET) {
    if (debug) printf("Malformed from address\n");
    return "???";
  }
  const char* name = reversename(&from->sin_addr);
  if (name == nullptr) {
    if (debug) printf("Host name for your address (%s) unknown\n", dotted);
    return dotted;
  }
  const char* dot = strchr(name, '.');
  if (dot == nullptr || strcmp(dot + 1, localdomain) != 0) return name;
  size_t n = static_cast<size_t>(dot - name);
  if (n >= sizeof named) return name;
  memcpy(named, name, n);
  named[n] = '\0';
  return named;
}
