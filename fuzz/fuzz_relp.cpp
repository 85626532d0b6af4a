// fuzz_relp.cpp -- fuzz target: what a collector over RELP sends back, any
// bytes, cut anywhere, through the real link: a target connected to a
// loopback listener of the target's own, its session's open answered or
// not, entries waiting for their answers, the bytes read and acted on by
// the wait's part as they come.
//
// Input: one selector byte, then the collector's bytes. Selector:
//   bit 0     the open is answered first, as Debian's collector answers it
//             (else the input has to open the session itself)
//   bits 1-4  the pieces the bytes come in: 1 to 16 bytes at a time
//   bits 5-7  entries waiting: 0, 1, 2, 3, 127, 128, 129, 200
// Whatever comes, the session never has more than 128 entries without an
// answer, the queue never gains an entry (an answer only takes one away),
// and what the daemon sends is always whole commands numbered in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/collector.h"
#include "fuzzkit.h"
#include "jotterd.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr time_t kT0 = 1700000000;
constexpr int kWaiting[8] = {0, 1, 2, 3, 127, 128, 129, 200};
const char kDebianOpen[] =
    "1 rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,"
    "http://librelp.adiscon.com\ncommands=syslog\n";

int listener = -1;
char line[64];  // the target's configuration line

// The receive loop's part around one wait that does not wait.
void pump() {
  fd_set rd;
  fd_set wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  int waitms = -1;
  int nfds = tcpwatch(&rd, &wr, 0, &waitms);
  timeval tv {0, 0};
  int n = select(nfds, &rd, &wr, nullptr, &tv);
  if (n <= 0) {
    FD_ZERO(&rd);
    FD_ZERO(&wr);
  }
  tcpserve(&rd, &wr, n == 0);
}

// What the daemon sent on the connection: whole commands, numbered 1, 2,
// 3, ... on it. The parse goes on across reads in got.
struct Sent {
  std::string got;
  long last = 0;  // the number of the last command
};

void takesent(int conn, Sent* s) {
  char buf[65536];
  ssize_t n;
  while ((n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0) s->got.append(buf, size_t(n));
  for (;;) {
    size_t sp1 = s->got.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : s->got.find(' ', sp1 + 1);
    size_t end = sp2 == std::string::npos ? sp2 : s->got.find_first_of(" \n", sp2 + 1);
    if (end == std::string::npos) return;
    long txnr = strtol(s->got.c_str(), nullptr, 10);
    size_t len = strtoul(s->got.c_str() + sp2 + 1, nullptr, 10);
    size_t data = end + (len > 0 ? 1 : 0);
    if (s->got.size() < data + len + 1) return;
    if ((len > 0 ? s->got[end] != ' ' : s->got[end] != '\n') || s->got[data + len] != '\n')
      fuzzfail("the daemon sent a frame that is no RELP command");
    if (txnr != (s->last >= kRelpTxnrMax ? 1 : s->last + 1))
      fuzzfail("a command out of its number's order");
    s->last = txnr;
    s->got.erase(0, data + len + 1);
  }
}

void check(const logdest* d, int64_t entries) {
  if (d->tcp.entries > entries) fuzzfail("an answer added an entry to the queue");
  if (d->tcp.session->waiting > kRelpWindow) fuzzfail("more commands waiting than the window");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kitsetup();
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fuzzfail("no loopback listener");
  snprintf(line, sizeof line, "user.*\t@@relp://127.0.0.1:%d", ntohs(a.sin_port));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool opened = (data[0] & 1) != 0;
  const size_t piece = ((data[0] >> 1) & 15) + 1;
  const int waiting = kWaiting[data[0] >> 5];
  data++;
  size--;
  resetfuzz(kT0, INT32_MAX);
  auto* d = static_cast<logdest*>(calloc(1, sizeof(logdest)));
  if (d == nullptr) fuzzfail("calloc");
  destlist = d;
  cfline(line, d);
  if (d->kind != Kind::FORWTCP || d->tcp.session == nullptr) fuzzfail("no RELP target");
  int conn = -1;
  for (int i = 0; i < 1000 && (conn < 0 || d->tcp.state != kConnected); i++) {
    pump();
    pollfd p {listener, POLLIN, 0};
    if (conn < 0 && poll(&p, 1, 1) > 0) conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (conn < 0 || d->tcp.state != kConnected) fuzzfail("the target did not connect");
  int on = 1;  // each piece goes at once, not held for the daemon's acknowledgment
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Sent sent;
  for (int i = 0; i < waiting; i++) {
    char text[64];
    snprintf(text, sizeof text, "myprog[7]: entry %d waits", i);  // no repeats
    logmsg(13, text, "pc7", 0);
  }
  if (opened) {
    pump();
    if (send(conn, kDebianOpen, sizeof kDebianOpen - 1, MSG_NOSIGNAL) < 0) fuzzfail("send");
    for (int i = 0; i < 100 && !d->tcp.ready; i++) pump();
    if (!d->tcp.ready) fuzzfail("Debian's answer did not open the session");
  }
  for (int i = 0; i < 4; i++) pump();
  takesent(conn, &sent);
  int64_t entries = d->tcp.entries;
  check(d, entries);
  for (size_t at = 0; at < size && d->fd >= 0; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    if (send(conn, data + at, n, MSG_NOSIGNAL) < 0) break;
    pump();
    pump();
    check(d, entries);
    entries = d->tcp.entries;
    takesent(conn, &sent);
  }
  tcpclose(d);
  free(d);
  destlist = nullptr;
  close(conn);
  cleansandbox();
  checkfds("after one collector's answers");
  return 0;
}
