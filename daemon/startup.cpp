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

constexpr int kSetSize = 256;        // descriptors the set can hold
static_assert(kSetSize <= FD_SETSIZE, "an fd_set holds the whole set");
constexpr socklen_t kUnixAddrLen = 110;  // family and the 108-byte name field
static_assert(sizeof(sockaddr_un) == kUnixAddrLen, "local address is 110 bytes");
static_assert(sizeof(sockaddr_un::sun_path) == 108, "local name field is 108 bytes");
static_assert(sizeof(sockaddr_in) == 16, "internet address is 16 bytes");

static char recvbuf[kMsgMax + 1];    // one datagram and the NUL behind it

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
  while ((c = getopt(argc, argv, "df:i:m:n:p:s:")) != -1) {
    switch (c) {
      case 'd': debug++; break;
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
  fputs("usage: jotterd [-d] [-f config_file] [-i pid_file] [-m mark_interval] "
        "[-n num_logs] [-p log_socket] [-s size_log]\n", stderr);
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

// The local datagram socket, or the end of the daemon.
static void makeunixsock() {
  unlink(log_socket);
  sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  size_t len = strlen(log_socket);
  int err = 0;
  if (len > sizeof sun.sun_path) {
    // A cut name would bind another socket, one that no later start removes.
    err = ENAMETOOLONG;
  } else {
    memcpy(sun.sun_path, log_socket, len);  // 108 characters fill it unterminated
    unixsock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (unixsock < 0 || bind(unixsock, reinterpret_cast<sockaddr*>(&sun), kUnixAddrLen) < 0)
      err = errno;
  }
  if (err == 0) {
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
      growrcvbuf(inetsock);
    }
  }
  if (!inetinuse) {
    close(inetsock);
    inetsock = -1;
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
  makeunixsock();
  makeinetsock();
  writepid();
  if (debug) printf("off & running....\n");
  init(0);
  installhup();
  return 0;
}

// ==== Receive loop =========================================================

// The work that signals start, done here so that it never meets the
// routing of a message.
static void runjobs() {
  if (g_gotterm != 0) stopdaemon(g_gotterm);
  if (g_gothup != 0) {
    g_gothup = 0;
    init(SIGHUP);
  }
  if (g_gotalrm != 0) {
    g_gotalrm = 0;
    ontick(SIGALRM);
  }
}

// Descriptors 0 to 31 of a set, as the trace shows them.
static unsigned long firstword(const fd_set* set) {
  unsigned long word = 0;
  for (int fd = 0; fd < 32; fd++)
    if (FD_ISSET(fd, set)) word |= 1UL << fd;
  return word;
}

// Receive one datagram from sock and hand it on; host is nullptr for the
// UDP socket, whose sender is named from its address.
static void receive(int sock, const char* host, const char* what) {
  sockaddr_un fromunix;
  sockaddr_in frominet;
  sockaddr* from = host != nullptr ? reinterpret_cast<sockaddr*>(&fromunix)
                                   : reinterpret_cast<sockaddr*>(&frominet);
  socklen_t len = host != nullptr ? kUnixAddrLen : sizeof frominet;
  ssize_t n = recvfrom(sock, recvbuf, kMsgMax, 0, from, &len);
  if (n > 0) {
    recvbuf[n] = '\0';
    if (host == nullptr) host = cvthname(&frominet);
    splitmsgs(host, recvbuf, static_cast<int>(n));
  } else if (n < 0 && errno != EINTR) {
    reporterr(what);
  }
}

void serveonce() {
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
  int nfds = waitinput(top + 1, &readfds);
  if (nfds == 0) return;
  if (nfds < 0) {
    if (errno != EINTR) reporterr("select");
    return;
  }
  if (debug) printf("got a message (%d, %#lx)\n", nfds, firstword(&readfds));
  if (FD_ISSET(unixsock, &readfds)) {
    nfds--;
    receive(unixsock, localhost, "recvfrom unix");
  }
  if (inetsock >= 0 && FD_ISSET(inetsock, &readfds)) {
    nfds--;
    receive(inetsock, nullptr, "recvfrom inet");
  }
  if (nfds != 0) reporterr("loose cannon");
}

void receiveloop() {
  for (;;) {
    runjobs();
    serveonce();
  }
}
