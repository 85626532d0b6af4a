// platform.cpp -- the Linux/glibc side of the daemon: console device, clock,
// signal noting and the race-free wait, socket buffers and drop counts, the
// local socket's name, the service manager, services and names.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ==== Console ==============================================================

const char* consoledevice() {
  const char* env = getenv(kConsoleEnv);
  return (env != nullptr && env[0] != '\0') ? env : kConsoleDefault;
}

bool isconsolename(const char* path) {
  return strcmp(path, "con") == 0 || strcmp(path, "CON") == 0 || strcmp(path, "/CON") == 0;
}

// A descriptor must fit the record's 16-bit field; one that does not is
// closed again, as if none were left.
static int keeporclose(int fd) {
  if (fd <= INT16_MAX) return fd;
  close(fd);
  errno = EMFILE;
  return -1;
}

// Opened without waiting, so that a FIFO that nobody reads or a terminal
// line without carrier cannot hold the daemon; writes then block as usual.
int openpath(const char* path, int flags, mode_t mode) {
  flags |= O_NOCTTY | O_CLOEXEC;
  int fd = isconsolename(path)
               ? open(consoledevice(), (flags & ~O_CREAT) | O_NONBLOCK)  // a device, never a file
               : open(path, flags | O_NONBLOCK, mode);
  if (fd >= 0) fcntl(fd, F_SETFL, flags & O_APPEND);  // O_NONBLOCK off again
  return keeporclose(fd);
}

int openconsole() { return keeporclose(open(consoledevice(), O_WRONLY | O_NOCTTY | O_CLOEXEC)); }

FILE* opentext(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  fcntl(fd, F_SETFL, 0);  // reads block again
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) close(fd);
  return fp;
}

int32_t currentsize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) < 0) return 0;
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

// ==== Clock ================================================================

time_t g_fixedclock = 0;

time_t readclock() {
  if (g_fixedclock != 0) return g_fixedclock;
  return time(nullptr);  // served by the vDSO: no system call
}

int64_t readclockusec() {
  if (g_fixedclock != 0) return static_cast<int64_t>(g_fixedclock) * 1000000;
  timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);  // the vDSO
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicnanos() {
  timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the vDSO again
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ==== Signals ==============================================================

// The noted signals are blocked for good and arrive through a signalfd
// that the wait watches beside the sockets: a signal can neither break
// into the routing of a message nor wait behind a socket that never runs
// dry, and taking one costs nothing while none comes.

static sigset_t noted;  // the signals that sigfd reports
static int sigfd = -1;

static void note(int sig) {
  sigaddset(&noted, sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_BLOCK, &one, nullptr);
  sigfd = signalfd(sigfd, &noted, SFD_NONBLOCK | SFD_CLOEXEC);
}

void installsignals(bool quitstops) {
  sigemptyset(&noted);
  note(SIGTERM);
  note(SIGINT);
#ifdef SIGBREAK
  note(SIGBREAK);
#endif
  if (quitstops)
    note(SIGQUIT);
  else
    signal(SIGQUIT, SIG_IGN);
  note(SIGALRM);
  // A destination whose reader went away fails its write (EPIPE) and is
  // switched off; it must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
}

// Until now a hang-up has its default effect. The signal descriptor is
// made anew here, above the sockets: the wait looks at its descriptors in
// ascending order, and once a socket is found ready the later ones are
// only looked at, not queued on, which keeps a busy wait cheap.
void installhup() {
  int old = sigfd;
  sigfd = -1;
  note(SIGHUP);
  if (old >= 0) close(old);
}

// What sigfd holds, as bits; reading empties it.
static sigbits takesignals() {
  sigbits took = 0;
  signalfd_siginfo info[8];
  ssize_t n;
  while ((n = read(sigfd, info, sizeof info)) > 0) {
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; i++)
      took |= sigbit(static_cast<int>(info[i].ssi_signo));
  }
  return took;
}

void armalarm(int seconds) { alarm(static_cast<unsigned>(seconds)); }

int waitinput(int nfds, fd_set* readfds, sigbits* took, fd_set* writefds, int waitms) {
  *took = 0;
  if (sigfd >= 0) {
    assert(sigfd < kSetSize);  // made while few descriptors are open
    FD_SET(sigfd, readfds);
    if (sigfd >= nfds) nfds = sigfd + 1;
  }
  timeval bound {waitms / 1000, (waitms % 1000) * 1000};
  int n = select(nfds, readfds, writefds, nullptr, waitms < 0 ? nullptr : &bound);
  if (n > 0 && sigfd >= 0 && FD_ISSET(sigfd, readfds)) {
    int saved = errno;
    FD_CLR(sigfd, readfds);
    *took = takesignals();
    errno = saved;
    if (--n == 0) {
      errno = EINTR;  // a wait that only a signal ended
      return -1;
    }
  }
  return n;
}

// ==== Sockets and names ====================================================

constexpr int kRcvBufBytes = 4 << 20;  // rides out bursts of small datagrams

void growrcvbuf(int fd) {
  int size = kRcvBufBytes;
  int saved = errno;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  errno = saved;  // a refused size changes nothing the daemon reports
}

// The kernel's count of datagrams that the UDP socket's queue dropped, as
// the last datagram received carried it, and its value at the last report.
static uint32_t dropsseen = 0;
static uint32_t dropstold = 0;

void prepudpsock(int fd) {
  growrcvbuf(fd);
  int on = 1;
  int saved = errno;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  errno = saved;
}

ssize_t recvudp(int fd, char* buf, size_t len, int flags, sockaddr_in* from) {
  // Room for the one control message asked for; static, like the buffers.
  alignas(cmsghdr) static char control[CMSG_SPACE(sizeof(uint32_t))];
  iovec iov {buf, len};
  msghdr msg {};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, flags);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
      memcpy(&dropsseen, CMSG_DATA(c), sizeof dropsseen);  // only sent while not 0
  }
  return n;
}

uint32_t takeudpdrops() {
  uint32_t grown = dropsseen - dropstold;  // the counter wraps at 2^32
  dropstold = dropsseen;
  return grown;
}

in_port_t syslogport() {
  const servent* sp = getservbyname("syslog", "udp");
  return sp == nullptr ? 0 : static_cast<in_port_t>(sp->s_port);
}

void machinename(char* buf, size_t size) {
  if (gethostname(buf, size) != 0) buf[0] = '\0';
  buf[size - 1] = '\0';
}

int resolvehost(const char* name, in_addr* out) {
  const hostent* hp = gethostbyname(name);
  if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_addr_list[0] == nullptr) return -1;
  memcpy(out, hp->h_addr_list[0], sizeof *out);
  return 0;
}

char* reversename(const in_addr* addr) {
  hostent* hp = gethostbyaddr(addr, sizeof *addr, AF_INET);
  return hp == nullptr ? nullptr : hp->h_name;
}

// ==== Connections to collectors ===========================================

int tcpconnect(const sockaddr_in* to, bool* pending) {
  *pending = false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fd >= kSetSize) {  // beyond what the wait can watch
    close(fd);
    errno = EMFILE;
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof *to) == 0) return fd;
  if (errno == EINPROGRESS) {
    *pending = true;
    return fd;
  }
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

int tcpconnecterror(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

ssize_t tcpsend(int fd, const iovec* iov, int iovcnt) {
  msghdr msg {};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(iovcnt);
  return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool tcppeerclosed(int fd) {
  char scrap[512];
  for (int reads = 0; reads < 8; reads++) {  // a talkative peer cannot hold the loop
    ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) {
      errno = 0;  // an orderly close
      return true;
    }
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

// ==== The local socket's name ==============================================

// The socket that this daemon bound, by device and inode; 0 for none.
static dev_t owndev = 0;
static ino_t ownino = 0;

int clearsockname(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return 0;  // nothing there, or nothing to see
  if (!S_ISSOCK(st.st_mode)) {
    errno = EEXIST;  // a file, directory or link is somebody's data
    return -1;
  }
  unlink(path);
  return 0;
}

void ownsockname(const char* path) {
  struct stat st {};
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    owndev = st.st_dev;
    ownino = st.st_ino;
  }
}

void dropsockname(const char* path) {
  struct stat st {};
  if (ownino == 0 || lstat(path, &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_dev == owndev && st.st_ino == ownino) unlink(path);
}

// ==== Service manager ======================================================

int passedsockets() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  long n = 0;
  if (pid != nullptr && fds != nullptr && strtol(pid, nullptr, 10) == getpid())
    n = strtol(fds, nullptr, 10);
  // Meant for this process alone, never for what it might start.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (n <= 0) return 0;
  if (n > kSetSize) n = kSetSize;  // beyond the wait's set none could be used
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + n; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return static_cast<int>(n);
}

int dgramfamily(int fd) {
  if (fd >= kSetSize) {
    errno = EMFILE;  // beyond what the wait can watch
    return -1;
  }
  int type = 0;
  int family = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;  // ENOTSOCK, EBADF
  len = sizeof family;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return -1;
  if (type != SOCK_DGRAM) {
    errno = EPROTOTYPE;
    return -1;
  }
  if (family != AF_UNIX && family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return family;
}

in_port_t boundport(int fd) {
  sockaddr_in sin {};
  socklen_t len = sizeof sin;
  int saved = errno;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) sin.sin_port = 0;
  errno = saved;
  return sin.sin_port;
}

// The manager's socket, looked up at the first notice: a path, or an
// abstract name written with a leading "@".
static int notifyfd = -1;
static bool notifylooked = false;
static sockaddr_un notifyaddr {};
static socklen_t notifylen = 0;

static void opennotify() {
  notifylooked = true;
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  size_t len = strlen(name);
  if (len < 2 || len > sizeof notifyaddr.sun_path) return;
  notifyaddr.sun_family = AF_UNIX;
  memcpy(notifyaddr.sun_path, name, len);
  if (name[0] == '@') notifyaddr.sun_path[0] = '\0';
  notifylen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  notifyfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void notifystate(const char* state) {
  int saved = errno;
  if (!notifylooked) opennotify();
  if (notifyfd >= 0)
    sendto(notifyfd, state, strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&notifyaddr), notifylen);
  errno = saved;
}
