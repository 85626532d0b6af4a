// startup.cpp -- jotterd's main routine: options, the host names, signals,
// the two receiving sockets, the PID file, the first load, and the receive
// loop that hands every datagram to intake.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

constexpr socklen_t kUnixAddrLen = 110;  // family and the 108-byte name field
static_assert(sizeof(sockaddr_un) == kUnixAddrLen, "local address is 110 bytes");
static_assert(sizeof(sockaddr_un::sun_path) == 108, "local name field is 108 bytes");
static_assert(sizeof(sockaddr_in) == 16, "internet address is 16 bytes");

static char recvbuf[kMsgMax + 1];  // one datagram and the NUL behind it
static bool passedunix = false;    // the local socket is the service manager's

// ==== Options ==============================================================

// The decimal conversion of an option argument: leading blanks, a sign,
// digits up to the first other character; no digits give 0. Values beyond
// 32 bits are held at the nearest end instead of overflowing.
static int64_t decimal(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return v;
}

static int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

int parseoptions(int argc, char** argv) {
  int c;
  while ((c = getopt(argc, argv, "dHf:i:m:n:p:s:")) != -1) {
    switch (c) {
      case 'd': debug++; break;
      case 'H': hostinentry = 1; break;
      case 'f': config_file = optarg; break;
      case 'i': pid_file = optarg; break;
      case 'm': mark_interval = clamp32(decimal(optarg) * 60); break;
      case 'n': num_logs = clamp32(decimal(optarg)); break;
      case 'p': log_socket = optarg; break;
      case 's': size_log = clamp32(decimal(optarg)); break;
      default: return -1;
    }
  }
  return optind < argc ? -1 : 0;
}

void showusage() {
  fputs(
      "usage: jotterd [-d] [-H] [-f config_file] [-i pid_file] [-m mark_interval] "
      "[-n num_logs] [-p log_socket] [-s size_log]\n",
      stderr);
  exit(1);
}

// ==== Start-up =============================================================

// localhost is the machine's name up to its first dot, localdomain the rest.
static void namehost() {
  char full[kHostMax + 1];  // Linux names have at most 64 characters
  machinename(full, sizeof full);
  char* dot = strchr(full, '.');
  if (dot != nullptr) {
    *dot = '\0';
    snprintf(localdomain, sizeof localdomain, "%s", dot + 1);
  } else {
    localdomain[0] = '\0';
  }
  snprintf(localhost, sizeof localhost, "%s", full);
}

// The local datagram socket, or the end of the daemon. A socket left by an
// earlier run is cleared away; any other thing of that name stays.
static void makeunixsock() {
  sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  size_t len = strlen(log_socket);
  int err = 0;
  if (clearsockname(log_socket) != 0) {
    err = errno;
  } else if (len > sizeof sun.sun_path) {
    // A cut name would bind another socket, one that no later start removes.
    err = ENAMETOOLONG;
  } else {
    memcpy(sun.sun_path, log_socket, len);  // 108 characters fill it unterminated
    unixsock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (unixsock < 0 || bind(unixsock, reinterpret_cast<sockaddr*>(&sun), kUnixAddrLen) < 0)
      err = errno;
  }
  if (err == 0) {
    ownsockname(log_socket);
    growrcvbuf(unixsock);
    return;
  }
  char text[kReportMax];
  snprintf(text, sizeof text, "cannot create %s", log_socket);
  errno = err;
  reporterr(text);
  if (debug) printf("cannot create %s (%d)\n", log_socket, err);
  stopdaemon(0);
}

// The UDP socket; the daemon runs on without it.
static void makeinetsock() {
  inetsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (inetsock < 0) {
    inetsock = -1;
    return;
  }
  in_port_t port = syslogport();
  if (port == 0) {
    errno = 0;
    reporterr("syslog/udp: unknown service");
  } else {
    logport = port;
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = INADDR_ANY;
    if (bind(inetsock, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
      reporterr("bind");
    } else {
      inetinuse = 1;
      prepudpsock(inetsock);
    }
  }
  if (!inetinuse) {
    close(inetsock);
    inetsock = -1;
  }
}

// Sockets that a service manager opened for the daemon: the first datagram
// socket of each family is used as if start-up had made it; any other
// descriptor is closed and said once. Forwards go to the services entry's
// port, or to the passed socket's own when the entry is missing.
static void takepassed() {
  int n = passedsockets();
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + n; fd++) {
    int family = dgramfamily(fd);
    if (family == AF_UNIX && unixsock < 0) {
      unixsock = fd;
      passedunix = true;
      growrcvbuf(fd);
    } else if (family == AF_INET && inetsock < 0) {
      inetsock = fd;
      inetinuse = 1;
      logport = syslogport();
      if (logport == 0) logport = boundport(fd);
      prepudpsock(fd);
    } else {
      if (family >= 0) errno = EADDRINUSE;  // a second socket of a family in use
      char text[kFaultMax];
      snprintf(text, sizeof text, "cannot use passed descriptor %d", fd);
      close(fd);
      reporterr(text);
    }
  }
}

static void writepid() {
  FILE* fp = fopen(pid_file, "we");
  if (fp == nullptr) {
    printf("cannot open PID file %s - pid=%d\n", pid_file, static_cast<int>(getpid()));
    return;
  }
  fprintf(fp, "%d\n", static_cast<int>(getpid()));
  fclose(fp);
}

void prepconsole() {
  consdest.kind = Kind::CONSOLE;
  snprintf(consdest.path, sizeof consdest.path, "%s", consname);
}

int startup() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  prepconsole();
  namehost();
  installsignals(debug != 0);
  armalarm(kTickSeconds);
  takepassed();
  if (unixsock < 0) makeunixsock();
  if (inetsock < 0) makeinetsock();
  writepid();
  if (debug) printf("off & running....\n");
  init(0);
  installhup();
  return 0;
}

// ==== Receive loop =========================================================

// The work that signals start, done here so that it never meets the
// routing of a message. A reload tells the service manager around it.
static void runjobs(sigbits took) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT})  // the first that came ends the daemon
    if (took & sigbit(sig)) stopdaemon(sig);
  if (took & sigbit(SIGHUP)) {
    notifystate("RELOADING=1");
    init(SIGHUP);
    notifystate("READY=1");
  }
  if (took & sigbit(SIGALRM)) ontick(SIGALRM);
}

// Descriptors 0 to 31 of a set, as the trace shows them.
static unsigned long firstword(const fd_set* set) {
  unsigned long word = 0;
  for (int fd = 0; fd < 32; fd++)
    if (FD_ISSET(fd, set)) word |= 1UL << fd;
  return word;
}

// Receive one datagram from sock and hand it on; host is nullptr for the
// UDP socket, whose sender is named from its address. The result is the
// datagram's size (0 for an empty one), or -1 when there was none (an
// error, reported unless it is EINTR or EAGAIN).
static ssize_t receive(int sock, const char* host, const char* what, int flags) {
  ssize_t n;
  sockaddr_in frominet;
  if (host != nullptr) {
    sockaddr_un fromunix;
    socklen_t len = kUnixAddrLen;
    n = recvfrom(sock, recvbuf, kMsgMax, flags, reinterpret_cast<sockaddr*>(&fromunix), &len);
  } else {
    n = recvudp(sock, recvbuf, kMsgMax, flags, &frominet);
  }
  if (n > 0) {
    recvbuf[n] = '\0';
    if (host == nullptr) host = cvthname(&frominet);
    splitmsgs(host, recvbuf, static_cast<int>(n));
  } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
    reporterr(what);
  }
  return n;
}

sigbits serveonce() {
  fd_set readfds;
  FD_ZERO(&readfds);
  FD_SET(unixsock, &readfds);
  if (inetsock >= 0) FD_SET(inetsock, &readfds);
  errno = 0;
  if (debug) printf("readfds = %#lx\n", firstword(&readfds));
  // The wait scans only up to the highest descriptor in the set: the same
  // answer as scanning all 256, for less work on every message.
  int top = unixsock > inetsock ? unixsock : inetsock;
  assert(top < kSetSize);  // the sockets are made first, at the bottom
  fd_set writefds;
  FD_ZERO(&writefds);
  int waitms = -1;
  top = tcpwatch(&readfds, &writefds, top + 1, &waitms) - 1;
  sigbits took = 0;
  int nfds = waitinput(top + 1, &readfds, &took, &writefds, waitms);
  if (nfds == 0) {
    tcpserve(&readfds, &writefds, true);  // a retry fell due, or the input paused
    return took;
  }
  if (nfds < 0) {
    if (errno != EINTR) reporterr("select");
    return took;
  }
  if (debug) printf("got a message (%d, %#lx)\n", nfds, firstword(&readfds));
  if (FD_ISSET(unixsock, &readfds)) {
    nfds--;
    receive(unixsock, localhost, "recvfrom unix", 0);
  }
  if (inetsock >= 0 && FD_ISSET(inetsock, &readfds)) {
    nfds--;
    receive(inetsock, nullptr, "recvfrom inet", 0);
  }
  nfds -= tcpserve(&readfds, &writefds, false);
  if (nfds != 0) reporterr("loose cannon");
  return took;
}

// At the stop: what the sockets already hold is received and routed as the
// loop would, one datagram from each in turn, until both are empty. A local
// socket of the daemon's own takes no more sends from now on (they fail at
// once), so none that the kernel accepted is lost with it; a passed one is
// left as it is, and what stays in it is the next run's. Senders that never
// pause (on UDP, or on a passed socket) are cut off by the bounds.
constexpr int kDrainMax = 65536;             // datagrams: more than either queue holds
constexpr int64_t kDrainNanos = 1000000000;  // and one second at the most

void drainsockets() {
  if (unixsock < 0) return;
  if (!passedunix) shutdown(unixsock, SHUT_RD);
  int64_t deadline = monotonicnanos() + kDrainNanos;
  bool unixdone = false;
  bool inetdone = inetsock < 0;
  for (int count = 0; !(unixdone && inetdone) && count < kDrainMax; count++) {
    if (!unixdone) unixdone = receive(unixsock, localhost, "recvfrom unix", MSG_DONTWAIT) < 0;
    if (!inetdone) inetdone = receive(inetsock, nullptr, "recvfrom inet", MSG_DONTWAIT) < 0;
    if (count % 64 == 63 && monotonicnanos() >= deadline) break;
  }
}

void receiveloop() {
  notifystate("READY=1");
  for (;;) runjobs(serveonce());
}
