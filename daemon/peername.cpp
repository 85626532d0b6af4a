// peername.cpp -- names the sender of a UDP datagram from its address, with
// this machine's own domain stripped, so that repeats tell hosts apart.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

static char dotted[32];  // the dotted quad; every conversion overwrites it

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
  char* name = reversename(&from->sin_addr);
  if (name == nullptr) {
    if (debug) printf("Host name for your address (%s) unknown\n", dotted);
    return dotted;
  }
  char* dot = strchr(name, '.');
  if (dot == nullptr || strcmp(dot + 1, localdomain) != 0) return name;
  // The name ends at that dot, cut in the resolver's own entry: that
  // storage is the daemon's until its next lookup, and a name of any
  // length is cut there without a copy that could be too small.
  *dot = '\0';
  return name;
}
