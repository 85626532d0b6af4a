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
#include "manager.h"
#include "platform.h"

constexpr socklen_t kUnixAddrLen = 110;  // family and the 108-byte name field
static_assert(sizeof(sockaddr_un) == kUnixAddrLen, "local address is 110 bytes");
static_assert(sizeof(sockaddr_un::sun_path) == 108, "local name field is 108 bytes");
static_assert(sizeof(sockaddr_in) == 16, "internet address is 16 bytes");

static char recvbuf[kMsgMax + 1];  // one datagram and the NUL behind it
static bool passedunix = false;    // the local socket is the service manager's
static bool draining = false;      // the stop: no datagram waits for a name any more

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
  while ((c = getopt(argc, argv, "dHf:i:lm:n:p:Q:s:S:")) != -1) {
    switch (c) {
      case 'd': debug++; break;
      case 'H': hostinentry = 1; break;
      case 'f': config_file = optarg; break;
      case 'i': pid_file = optarg; break;
      case 'l': drop_udp = 1; break;
      case 'm': mark_interval = clamp32(decimal(optarg) * 60); break;
      case 'n': num_logs = clamp32(decimal(optarg)); break;
      case 'p': log_socket = optarg; break;
      case 'Q': spool_max = decimal(optarg) * 1024; break;
      case 's': size_log = clamp32(decimal(optarg)); break;
      case 'S': spool_dir = optarg; break;
      default: return -1;
    }
  }
  return optind < argc ? -1 : 0;
}

void showusage() {
  fputs(
      "usage: jotterd [-d] [-H] [-l] [-f config_file] [-i pid_file] [-m mark_interval] "
      "[-n num_logs] [-p log_socket] [-Q spool_kib] [-s size_log] [-S spool_dir]\n",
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

// With -l the UDP socket takes nothing in: forwards are still sent from
// it, but what other hosts send is dropped by the kernel. A socket that
// cannot be made so is given up, as the operator asked for no network
// input; false then, after the report.
static bool refuseinput(int fd) {
  if (!drop_udp || dropinput(fd) == 0) return true;
  reporterr("syslog/udp: cannot drop what arrives");
  return false;
}

// The UDP socket; the daemon runs on without it. The drop filter goes on
// before the bind, so that no datagram is queued before it.
static void makeinetsock() {
  inetsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (inetsock < 0) {
    inetsock = -1;
    return;
  }
  if (!refuseinput(inetsock)) {
    close(inetsock);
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
// port, or to the passed socket's own when the entry is missing. This runs
// before the daemon opens anything of its own, and every descriptor is
// looked at before the first is closed, so that a count naming more than
// were passed can only meet numbers that are not open: those are said,
// never closed. The reports wait for sayrefused, once the signals are
// noted (a report may open the console, which makes a descriptor too).
static int refusedfd[kSetSize];   // the refused descriptors, in order
static int refusederr[kSetSize];  // and why each was refused
static int refusedcount = 0;

static void takepassed() {
  int n = passedsockets();
  int families[kSetSize];
  int errs[kSetSize];
  for (int i = 0; i < n; i++) {
    families[i] = dgramfamily(kFirstPassedFd + i);
    errs[i] = errno;
  }
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + n; fd++) {
    int family = families[fd - kFirstPassedFd];
    if (family == AF_UNIX && unixsock < 0) {
      unixsock = fd;
      passedunix = true;
      growrcvbuf(fd);
    } else if (family == AF_INET && inetsock < 0) {
      if (!refuseinput(fd)) {
        close(fd);
        continue;
      }
      inetsock = fd;
      inetinuse = 1;
      logport = syslogport();
      if (logport == 0) logport = boundport(fd);
      prepudpsock(fd);
    } else {
      // A second socket of a family in use, or no datagram socket we serve.
      const int err = family >= 0 ? EADDRINUSE : errs[fd - kFirstPassedFd];
      if (err != EBADF) close(fd);
      refusedfd[refusedcount] = fd;
      refusederr[refusedcount++] = err;
    }
  }
}

static void sayrefused() {
  for (int i = 0; i < refusedcount; i++) {
    char text[kFaultMax];
    snprintf(text, sizeof text, "cannot use passed descriptor %d", refusedfd[i]);
    errno = refusederr[i];
    reporterr(text);
  }
  refusedcount = 0;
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
  takepassed();  // first: every descriptor from 3 up is the manager's until then
  installsignals(debug != 0);
  armalarm(kTickSeconds);
  sayrefused();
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
// UDP socket, whose sender is named from its address (the datagram may
// wait aside for the name, see takeremote). The result is the
// datagram's size (0 for an empty one), or -1 when there was none (an
// error, reported unless it is EINTR or EAGAIN).
static ssize_t receive(int sock, const char* host, const char* what, int flags) {
  ssize_t n;
  sockaddr_in frominet;
  if (host != nullptr) {
    // A local sender's address names nobody the daemon cares about: the
    // kernel is not asked to copy it out.
    n = recv(sock, recvbuf, kMsgMax, flags);
  } else {
    n = recvudp(sock, recvbuf, kMsgMax, flags, &frominet);
  }
  if (n > 0) {
    recvbuf[n] = '\0';
    if (host == nullptr)
      takeremote(&frominet, recvbuf, static_cast<int>(n), !draining);
    else
      splitmsgs(host, recvbuf, static_cast<int>(n));
  } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
    reporterr(what);
  }
  return n;
}

// ==== Descriptors watched beside the sockets ================================

// Parts of the daemon that keep descriptors of their own (the answers of the
// lookup helpers, connections to collectors, terminals and pipes whose
// output waits) have them watched here, by the blocking wait and by the
// look between busy rounds alike: addwatched puts them into the sets,
// servewatched serves those found ready. Each such part adds one call to
// each.

// Adds the watched descriptors (all below kSetSize) to the sets; the result
// is nfds, raised to cover them. *waitms may come down from -1 (no bound)
// to when a datagram waiting aside for its sender's name is due, to when a
// collector's retry falls due, or to 0 while a small queue waits for the
// input to pause.
static int addwatched(fd_set* readfds, fd_set* writefds, int nfds, int* waitms) {
  nfds = watchnames(readfds, nfds - 1, waitms) + 1;
  nfds = tcpwatch(readfds, writefds, nfds, waitms);
  nfds = watchstall(writefds, nfds);
  return nfds;
}

// Serves the watched descriptors found ready; the result is how many of
// the bits set in the two sets were theirs.
static int servewatched(const fd_set* readfds, const fd_set* writefds) {
  int served = servenames(readfds);
  served += tcpserve(readfds, writefds, false);
  served += servestall(writefds);
  return served;
}

// The sets of one wait, the sockets left out when sockets is false; the
// result is the wait's nfds. The wait scans only up to the highest
// descriptor in the sets: the same answer as scanning all 256, for less
// work on every wait.
static int fillsets(fd_set* readfds, fd_set* writefds, bool sockets, int* waitms) {
  FD_ZERO(readfds);
  FD_ZERO(writefds);
  int top = -1;
  if (sockets) {
    FD_SET(unixsock, readfds);
    if (inetsock >= 0) FD_SET(inetsock, readfds);
    top = unixsock > inetsock ? unixsock : inetsock;
    assert(top < kSetSize);  // the sockets are made first, at the bottom
  }
  return addwatched(readfds, writefds, top + 1, waitms);
}

// Which sockets a wait found ready.
constexpr int kUnixReady = 1;
constexpr int kInetReady = 2;

// One pass: a wait, with no time-out unless a datagram waits aside or a
// collector asks for one, then the watched descriptors served and one
// datagram from each socket found ready, the local one first. *ready says
// which sockets were ready.
static sigbits waitpass(int* ready) {
  fd_set readfds;
  fd_set writefds;
  int waitms = -1;
  int nfds = fillsets(&readfds, &writefds, true, &waitms);
  errno = 0;
  if (debug) printf("readfds = %#lx\n", firstword(&readfds));
  sigbits took = 0;
  *ready = 0;
  int n = waitinput(nfds, &readfds, &writefds, waitms, &took);
  if (n == 0) {
    servenames(&readfds);                 // a datagram aside fell due
    tcpserve(&readfds, &writefds, true);  // a retry fell due, or the input paused
    return took;
  }
  if (n < 0) {
    if (errno != EINTR) reporterr("select");
    return took;
  }
  if (debug) printf("got a message (%d, %#lx)\n", n, firstword(&readfds));
  n -= servewatched(&readfds, &writefds);  // late names first: the datagrams may use them
  if (FD_ISSET(unixsock, &readfds)) {
    n--;
    *ready |= kUnixReady;
    receive(unixsock, localhost, "recvfrom unix", 0);
  }
  if (inetsock >= 0 && FD_ISSET(inetsock, &readfds)) {
    n--;
    *ready |= kInetReady;
    receive(inetsock, nullptr, "recvfrom inet", 0);
  }
  if (n != 0) reporterr("loose cannon");
  return took;
}

sigbits serveonce() {
  int ready;
  return waitpass(&ready);
}

// The look between busy rounds: the signals and the watched descriptors,
// without waiting. The watched parts are served even when none is ready:
// what waits aside for a name and is due is filed, and a collector's retry
// that is due starts, while the input never pauses.
static sigbits lookpass() {
  fd_set readfds;
  fd_set writefds;
  int waitms = 0;
  int nfds = fillsets(&readfds, &writefds, false, &waitms);
  sigbits took = 0;
  int n = waitinput(nfds, &readfds, &writefds, 0, &took);
  if (n < 0) {
    if (errno != EINTR) reporterr("select");
  } else if (n != servewatched(&readfds, &writefds)) {
    reporterr("loose cannon");
  }
  return took;
}

// While the sockets hold datagrams the loop takes them without a wait,
// one from each in turn, the local socket first. A socket found empty is
// left out until the round ends, after kRoundMax receives at the most;
// then both are tried again and the signals are looked at, so that neither
// a socket nor a signal waits longer than that behind a busy socket. Only
// when both are empty does the loop wait, as a pass always did.
constexpr int kRoundMax = 64;
static bool unixdry = false;  // empty when last tried, this round
static bool inetdry = false;

sigbits serveround() {
  for (int tries = 0; tries < kRoundMax;) {
    bool inetout = inetdry || inetsock < 0;
    if (unixdry && inetout) {
      int ready;
      sigbits took = waitpass(&ready);
      unixdry = (ready & kUnixReady) == 0;
      inetdry = (ready & kInetReady) == 0;
      return took;
    }
    if (!unixdry) {
      tries++;
      unixdry = receive(unixsock, localhost, "recvfrom unix", MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    if (!inetout) {
      tries++;
      inetdry = receive(inetsock, nullptr, "recvfrom inet", MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
  }
  unixdry = false;
  inetdry = false;
  return lookpass();
}

// At the stop: what waits aside for a name is settled first; then what the
// sockets already hold is received and routed as the loop would, one
// datagram from each in turn, until both are empty, each UDP sender under
// the name known by then or its dotted quad. A local socket of the
// daemon's own takes no more sends from now on (they fail at once), so
// none that the kernel accepted is lost with it; a passed one is left as
// it is, and what stays in it is the next run's. Senders that never pause
// (on UDP, or on a passed socket) are cut off by the bounds.
constexpr int kDrainMax = 65536;             // datagrams: more than either queue holds
constexpr int64_t kDrainNanos = 1000000000;  // and one second at the most

void drainsockets() {
  settlenames();
  if (unixsock < 0) return;
  if (!passedunix) shutdown(unixsock, SHUT_RD);
  draining = true;
  int64_t deadline = monotonicnanos() + kDrainNanos;
  bool unixdone = false;
  bool inetdone = inetsock < 0;
  for (int count = 0; !(unixdone && inetdone) && count < kDrainMax; count++) {
    if (!unixdone) unixdone = receive(unixsock, localhost, "recvfrom unix", MSG_DONTWAIT) < 0;
    if (!inetdone) inetdone = receive(inetsock, nullptr, "recvfrom inet", MSG_DONTWAIT) < 0;
    if (count % 64 == 63 && monotonicnanos() >= deadline) break;
  }
  draining = false;
}

// A debugging run keeps one wait a pass, so that its trace shows each.
void receiveloop() {
  notifystate("READY=1");
  if (debug)
    for (;;) runjobs(serveonce());
  for (;;) runjobs(serveround());
}
