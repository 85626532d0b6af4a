// fuzz_datagram.cpp -- fuzz target: one received datagram through the real
// receive path (serveonce on a local socket pair or the UDP socket), intake
// and routing into real destinations: a file, a terminal, a UDP peer, an
// unused record, or the console while no configuration is loaded.
//
// Input: two selector bytes, then the datagram. First byte:
//   bits 0-1  sender: 0 the local socket, 1..3 UDP from 127.0.0.1..3
//   bit 2     no configuration loaded (everything to the console)
//   bit 3     trace output on
//   bits 4-5  size_log: unlimited, 0, 200, 4096 (the last three rotate)
//   bit 6     failing destinations too: a file and a forward target whose
//             output fails (switched off, reported through the routing in
//             progress) and a terminal that fails once and is reopened
//   bit 7     no local domain (else "fuzz.example", stripped from peer names)
// Second byte, bits 0-1: the clock. 2023; the year 10000 (a stamp with no
// 19-character form); 6 seconds before 2^32 (every repeat falls due at once,
// the interval wrapping in 32 bits); 1970.
// With a configuration, no size limit and no failing
// destination, the file must hold exactly the entries that intake and
// repeat suppression call for: texts are data and reach the file as they
// came, whatever "%" forms they hold.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzkit.h"
#include "jotterd.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr time_t kClocks[4] = {
    1700000000,    // 2023-11-14 22.13.20
    253402300800,  // 10000-01-01 00.00.00
    4294967290,    // 2106-02-07 06.28.10
    1,             // 1970-01-01 00.00.01 (0 would mean the real clock)
};
constexpr int32_t kSizes[4] = {INT32_MAX, 0, 200, 4096};

int pair[2] = {-1, -1};  // [0] the daemon's unixsock
char logpath[512];

logdest* addrecord(logdest**& tail) {
  auto* d = static_cast<logdest*>(calloc(1, sizeof(logdest)));
  if (d == nullptr) fuzzfail("calloc");
  *tail = d;
  tail = &d->next;
  return d;
}

void adddests() {
  logdest** tail = &destlist;
  logdest* f = addrecord(tail);  // everything, mark slot included
  f->kind = Kind::FILE;
  snprintf(f->path, sizeof f->path, "%s", logpath);
  f->fd = static_cast<int16_t>(
      open(logpath, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f->fd < 0) fuzzfail("cannot open the log file");
  memset(f->levelmask, 0xff, kNumMasks);

  logdest* t = addrecord(tail);  // errors and worse
  t->kind = Kind::TTY;
  snprintf(t->path, sizeof t->path, "%s", ttyname_());
  t->fd = static_cast<int16_t>(open(ttyname_(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
  if (t->fd < 0) fuzzfail("cannot open the terminal");
  memset(t->levelmask, 0xf0, kMarkSlot);

  logdest* w = addrecord(tail);  // every real facility
  w->kind = Kind::FORW;
  snprintf(w->forw.hostname, sizeof w->forw.hostname, "127.0.0.1");
  w->forw.addr = *peeraddr();
  memset(w->levelmask, 0xff, kMarkSlot);

  logdest* u = addrecord(tail);  // takes all, writes nothing
  memset(u->levelmask, 0xff, kNumMasks);
}

// Destinations whose output fails: a file open for reading only, a forward
// target on port 0 (the send is refused), and the terminal on a descriptor
// open for reading only, which the writer replaces by reopening its path.
void addfailing() {
  logdest** tail = &destlist;
  while (*tail != nullptr) tail = &(*tail)->next;
  logdest* f = addrecord(tail);
  f->kind = Kind::FILE;
  sandboxpath(f->path, sizeof f->path, "readonly.log");
  int fd = open(f->path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fuzzfail("cannot open the read-only file");
  f->fd = static_cast<int16_t>(fd);
  memset(f->levelmask, 0xff, kNumMasks);

  logdest* w = addrecord(tail);
  w->kind = Kind::FORW;
  snprintf(w->forw.hostname, sizeof w->forw.hostname, "127.0.0.1");
  w->forw.addr = *peeraddr();
  w->forw.addr.sin_port = 0;
  memset(w->levelmask, 0xff, kMarkSlot);

  logdest* t = addrecord(tail);
  t->kind = Kind::TTY;
  snprintf(t->path, sizeof t->path, "%s", ttyname_());
  t->fd = static_cast<int16_t>(open(ttyname_(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (t->fd < 0) fuzzfail("cannot open the terminal");
  memset(t->levelmask, 0xff, kMarkSlot);
}

// ==== The expected file ====================================================

struct Expect {
  std::string out;
  bool saved = false;  // a message is saved for the repeat test
  std::string text;    // its text ("" after one of 120 characters or more)
  int repeats = 0;
  int backoff = 0;
};

void entry(Expect& e, const std::string& text) {
  e.out.append(stamp, kStampLen);
  e.out += ' ';
  e.out += text;
  e.out += '\n';
}

void flush(Expect& e) {
  if (e.repeats == 0) return;
  entry(e,
        e.repeats > 1 ? "last message repeated " + std::to_string(e.repeats) + " times" : e.text);
  e.repeats = 0;
}

// What the file destination must hold after the datagram (as far as the
// receive buffer takes it) and the final flush.
std::string expected(const uint8_t* dgram, size_t len, const char* host) {
  Expect e;
  if (len == 0) return e.out;  // an empty datagram holds no message
  if (len > static_cast<size_t>(kMsgMax)) len = kMsgMax;
  std::string buf(reinterpret_cast<const char*>(dgram), len);
  bool hostfits = strlen(host) <= static_cast<size_t>(kHostMax);
  size_t start = 0;
  for (size_t i = 0; i <= len; i++) {
    if (i < len && buf[i] != '\0') continue;
    const char* p = buf.c_str() + start;
    start = i + 1;
    uint32_t pri = kPriDefault;
    if (*p == '<') {
      p++;
      pri = 0;
      while (*p >= '0' && *p <= '9') pri = pri * 10 + static_cast<uint32_t>(*p++ - '0');
      if (*p == '>') p++;
    }
    if ((pri & ~0x3FFu) != 0) pri = kPriDefault;
    if ((pri & 0x3F8u) == 0) pri = (pri & 7u) | 0x40u;
    if (((pri & 0x3F8u) >> 3) >= static_cast<unsigned>(kNumMasks)) continue;
    std::string text(p);
    if (e.saved && hostfits && text == e.text) {
      // The clock stands still, so a repeat is due only where the interval
      // wraps past 2^32.
      e.repeats++;
      uint32_t interval = static_cast<uint32_t>(repeatintervals[static_cast<size_t>(e.backoff)]);
      if (static_cast<uint32_t>(now) > static_cast<uint32_t>(now) + interval) {
        flush(e);
        if (e.backoff < 2) e.backoff++;
      }
      continue;
    }
    flush(e);
    e.backoff = 0;
    e.saved = true;
    e.text = text.size() <= static_cast<size_t>(kSavedMax) ? text : "";
    entry(e, text);
  }
  flush(e);
  return e.out;
}

std::string readfile(const char* path) {
  std::string s;
  FILE* fp = fopen(path, "rbe");
  if (fp == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  fclose(fp);
  return s;
}

void compare(const std::string& want, const std::string& got) {
  if (want == got) return;
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) at++;
  fprintf(stderr, "file differs at byte %zu (want %zu bytes, got %zu)\n", at, want.size(),
          got.size());
  fprintf(stderr, "want: %.*s\n", static_cast<int>(want.size() - at < 200 ? want.size() - at : 200),
          want.c_str() + at);
  fprintf(stderr, "got:  %.*s\n", static_cast<int>(got.size() - at < 200 ? got.size() - at : 200),
          got.c_str() + at);
  fuzzfail("the log file does not hold the datagram's messages as they came");
}

// The name the daemon gives the sender; the resolver stand-in fixes it.
std::string sendername(int sender, bool domain) {
  if (sender == 0) return localhost;
  if (sender == 3) return "127.0.0.3";
  if (sender == 2) return std::string(300, 'h') + ".fuzz.example";  // too long to cut
  return domain ? "loopback" : "loopback.fuzz.example";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kitsetup();
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0) fuzzfail("socketpair");
  sandboxpath(logpath, sizeof logpath, "dgram.log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned sel = data[0];
  time_t clock = kClocks[data[1] & 3u];
  const uint8_t* dgram = data + 2;
  size_t len = size - 2;
  int sender = static_cast<int>(sel & 3u);
  int32_t sizelog = kSizes[(sel >> 4) & 3u];

  resetfuzz(clock, sizelog);
  configured = (sel & 4u) != 0 ? 0 : 1;
  debug = (sel & 8u) != 0 ? 1 : 0;
  bool failing = (sel & 0x40u) != 0;
  bool domain = (sel & 0x80u) == 0;
  snprintf(localdomain, sizeof localdomain, "%s", domain ? "fuzz.example" : "");
  unixsock = pair[0];
  inetsock = daemoninetsock();
  inetinuse = 1;
  logport = peeraddr()->sin_port;
  adddests();
  if (failing) addfailing();

  ssize_t sent;
  int sock;
  if (sender == 0) {
    sent = send(pair[1], dgram, len, 0);
    sock = unixsock;
  } else {
    sent = sendto(sendersock(sender), dgram, len, 0, reinterpret_cast<const sockaddr*>(inetaddr()),
                  sizeof(sockaddr_in));
    sock = inetsock;
  }
  if (sent != static_cast<ssize_t>(len)) fuzzfail("the datagram could not be sent");
  // The wait in serveonce has no time-out: go in only once it is there.
  pollfd p {sock, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) fuzzfail("the datagram did not arrive");
  serveonce();
  settlenames();  // a sender not named yet waits aside for the stand-in's answer

  freedests();  // flushes what is pending
  if (configured && sizelog == INT32_MAX && !failing)
    compare(expected(dgram, len, sendername(sender, domain).c_str()), readfile(logpath));
  cleansandbox();
  checkfds("after one datagram");
  return 0;
}
