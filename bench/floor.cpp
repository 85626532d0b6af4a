// floor.cpp -- jotfloor, the benchmark's yardstick: the least a daemon of this
// design can do per message (one wait, one receive, one gathered write per file
// or one datagram per forward target, the timestamp formatted once a second).
// With -N it waits only when both sockets are empty and otherwise receives
// without waiting: one receive and the writes per message under load.
//
// It takes the daemon's command line (-p socket, -f configuration, -i PID
// file; -d -m -n -s are accepted and ignored; -R names every UDP sender by a
// reverse lookup, as the daemon's design does; -N as above) and reads the same
// configuration file, but only the action of each line: "/path" appends to a
// file and "@a.b.c.d" forwards to that IPv4 address's syslog port. Every
// message goes to every destination; nothing is filtered, suppressed or
// rotated. The program uses the C library alone, so that its resident size is
// the floor's too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

constexpr int kMaxFiles = 16;           // file destinations kept
constexpr int kMaxForw = 4;             // forward destinations kept
constexpr int kMsgMax = 1024;           // bytes read of one datagram
constexpr int kRcvBufBytes = 4 << 20;   // the daemon asks the same
constexpr in_port_t kSyslogPort = 514;  // syslog/udp, without a services lookup
constexpr int kStampLen = 19;           // "YYYY-MM-DD HH.MM.SS"
constexpr int kForwStampLen = 15;       // the part of it a forwarded datagram carries

static int files[kMaxFiles];
static int nfiles;
static sockaddr_in forw[kMaxForw];
static int nforw;
static int unixsock = -1;
static int inetsock = -1;
static bool namesenders;  // -R

static char stamp[kStampLen + 1];
static time_t stamptime = -1;

static int usage() {
  fputs("usage: jotfloor [-N] [-R] [-p log_socket] [-f config_file] [-i pid_file]\n", stderr);
  return 1;
}

// The action of one configuration line: what follows the selector's blanks.
static void addaction(char* line) {
  char* p = line;
  while (*p != '\0' && *p != '\t' && *p != ' ') p++;
  while (*p == '\t' || *p == ' ') p++;
  size_t len = strlen(p);
  while (len > 0 && isspace(static_cast<unsigned char>(p[len - 1]))) p[--len] = '\0';
  if (p[0] == '/' && nfiles < kMaxFiles) {
    int fd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(p);
      return;
    }
    files[nfiles++] = fd;
  } else if (p[0] == '@' && nforw < kMaxForw) {
    sockaddr_in* a = &forw[nforw];
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(kSyslogPort);
    if (inet_pton(AF_INET, p + 1, &a->sin_addr) == 1) nforw++;
  }
}

static int loadconfig(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    const char* s = line;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    if (*s == '\0' || *s == '#') continue;
    addaction(line);
  }
  fclose(f);
  return 0;
}

static void growrcvbuf(int fd) {
  int size = kRcvBufBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

static int openunix(const char* path) {
  sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path, sizeof sun.sun_path - 1);
  unlink(path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0) return -1;
  growrcvbuf(fd);
  return fd;
}

static int openinet() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kSyslogPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
    close(fd);
    return -1;
  }
  growrcvbuf(fd);
  return fd;
}

static void writepid(const char* path) {
  FILE* f = fopen(path, "w");
  if (f == nullptr) return;
  fprintf(f, "%d\n", static_cast<int>(getpid()));
  fclose(f);
}

// One received datagram: strip the priority prefix, stamp it, write it out.
static void serve(char* buf, int len) {
  int skip = 0;
  if (buf[0] == '<') {
    skip = 1;
    while (skip < len && buf[skip] >= '0' && buf[skip] <= '9') skip++;
    if (skip < len && buf[skip] == '>') skip++;
  }
  time_t t = time(nullptr);
  if (t != stamptime) {
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &tm);
    stamptime = t;
  }
  char blank[] = " ";
  char eol[] = "\n";
  iovec iov[4] = {
      {stamp, kStampLen}, {blank, 1}, {buf + skip, static_cast<size_t>(len - skip)}, {eol, 1}};
  for (int i = 0; i < nfiles; i++) writev(files[i], iov, 4);
  if (nforw > 0) {
    iovec fiov[4] = {{buf, static_cast<size_t>(skip)},
                     {stamp, kForwStampLen},
                     {blank, 1},
                     {buf + skip, static_cast<size_t>(len - skip)}};
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = fiov;
    mh.msg_iovlen = 4;
    mh.msg_namelen = sizeof(sockaddr_in);
    for (int i = 0; i < nforw; i++) {
      mh.msg_name = &forw[i];
      sendmsg(inetsock, &mh, 0);
    }
  }
}

// Receive one datagram from s and serve it; -1 with errno when there was
// none.
static int receiveone(int s, int flags) {
  static char buf[kMsgMax + 1];
  sockaddr_storage from;
  socklen_t fromlen = sizeof from;
  ssize_t n = recvfrom(s, buf, kMsgMax, flags, reinterpret_cast<sockaddr*>(&from), &fromlen);
  if (n < 0) return -1;
  if (n == 0) return 0;
  buf[n] = '\0';
  if (namesenders && s == inetsock) {
    const void* addr = &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr;
    (void)gethostbyaddr(addr, 4, AF_INET);  // the work, not the name, is what counts
  }
  serve(buf, static_cast<int>(n));
  return 0;
}

// The sockets ready now, after a wait with no time-out.
static bool waitsockets(fd_set* rd) {
  FD_ZERO(rd);
  FD_SET(unixsock, rd);
  if (inetsock >= 0) FD_SET(inetsock, rd);
  int nfds = (unixsock > inetsock ? unixsock : inetsock) + 1;
  return select(nfds, rd, nullptr, nullptr, nullptr) > 0;
}

// One wait before every datagram: each pass waits, then serves each ready
// socket once.
[[noreturn]] static void selectloop() {
  for (;;) {
    fd_set rd;
    if (!waitsockets(&rd)) continue;
    int socks[2] = {unixsock, inetsock};
    for (int s : socks)
      if (s >= 0 && FD_ISSET(s, &rd)) receiveone(s, 0);
  }
}

// -N: no wait while the sockets hold datagrams. One from each in turn; a
// socket found empty is left out for at most 64 receives, after which a
// look that does not wait (at a descriptor that never becomes ready, where
// a daemon takes its signals) starts the next round; the wait only when
// both are empty.
constexpr int kRoundMax = 64;

[[noreturn]] static void nowaitloop() {
  int idle[2];
  if (pipe2(idle, O_CLOEXEC) < 0) idle[0] = -1;
  int socks[2] = {unixsock, inetsock};
  bool dry[2] = {false, inetsock < 0};
  int tries = 0;
  for (;;) {
    if (dry[0] && dry[1]) {
      fd_set rd;
      if (!waitsockets(&rd)) continue;
      dry[0] = !FD_ISSET(unixsock, &rd);
      dry[1] = inetsock < 0 || !FD_ISSET(inetsock, &rd);
      tries = 0;
    }
    for (int i = 0; i < 2; i++) {
      if (dry[i]) continue;
      tries++;
      if (receiveone(socks[i], MSG_DONTWAIT) < 0 && errno == EAGAIN) dry[i] = true;
    }
    if (tries >= kRoundMax) {
      tries = 0;
      dry[0] = false;
      dry[1] = inetsock < 0;
      if (idle[0] >= 0) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(idle[0], &rd);
        timeval none = {0, 0};
        select(idle[0] + 1, &rd, nullptr, nullptr, &none);
      }
    }
  }
}

int main(int argc, char** argv) {
  const char* sockpath = "log.sock";
  const char* confpath = "jotterd.conf";
  const char* pidpath = nullptr;
  bool nowait = false;
  int opt;
  while ((opt = getopt(argc, argv, "df:i:m:n:Np:Rs:")) != -1) {
    switch (opt) {
      case 'f': confpath = optarg; break;
      case 'i': pidpath = optarg; break;
      case 'p': sockpath = optarg; break;
      case 'N': nowait = true; break;
      case 'R': namesenders = true; break;
      case 'd':
      case 'm':
      case 'n':
      case 's': break;
      default: return usage();
    }
  }
  if (optind != argc) return usage();

  unixsock = openunix(sockpath);
  if (unixsock < 0) {
    perror(sockpath);
    return 111;
  }
  inetsock = openinet();  // optional, as for the daemon
  if (pidpath != nullptr) writepid(pidpath);
  if (loadconfig(confpath) < 0) perror(confpath);

  if (nowait)
    nowaitloop();
  else
    selectloop();
}
