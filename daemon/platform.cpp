// platform.cpp -- the Linux/glibc side of the daemon: console device, the
// journal's stream, clock, signal noting and the race-free wait, socket
// buffers, drop counts and the drop filter, services and names, spool files.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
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
// line without carrier cannot hold the daemon; writes then block as usual
// until nowait says otherwise.
int openpath(const char* path, int flags, mode_t mode) {
  flags |= O_NOCTTY | O_CLOEXEC;
  int fd = isconsolename(path)
               ? open(consoledevice(), (flags & ~O_CREAT) | O_NONBLOCK)  // a device, never a file
               : open(path, flags | O_NONBLOCK, mode);
  if (fd >= 0) fcntl(fd, F_SETFL, flags & O_APPEND);  // O_NONBLOCK off again
  return keeporclose(fd);
}

int openconsole() {
  return keeporclose(open(consoledevice(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
}

void nowait(int fd) {
  int saved = errno;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  errno = saved;
}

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

int32_t regularsize(int fd) {
  int saved = errno;
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  errno = saved;
  if (!regular) return -1;
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

void cutback(int fd, ssize_t bytes) {
  int saved = errno;
  struct stat st {};
  if (bytes > 0 && fstat(fd, &st) == 0 && st.st_size >= bytes) {
    while (ftruncate(fd, st.st_size - bytes) != 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

// ==== Journal ==============================================================

bool stderrisjournal() {
  const char* env = getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char extra = 0;
  if (sscanf(env, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  int saved = errno;
  struct stat st {};
  bool same = fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  errno = saved;
  return same;
}

void tojournal(const char* text) {
  // "<3>" is the journal's mark of level err on a stream; a whole report
  // (under 1024 characters) and the line end fit.
  char line[1100];
  int n = snprintf(line, sizeof line, "<3>%s\n", text);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof line) {
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  int saved = errno;
  if (send(STDERR_FILENO, line, len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK) {
    ssize_t w = write(STDERR_FILENO, line, len);  // a stream that is no socket
    (void)w;
  }
  errno = saved;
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

int64_t g_fixedmono = 0;

int64_t monotonicnanos() {
  if (g_fixedmono != 0) return g_fixedmono;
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

int waitinput(int nfds, fd_set* readfds, fd_set* writefds, int waitms, sigbits* took) {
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

// The kernel's count of datagrams that the UDP socket dropped (its queue
// was full), read when asked: it needs no datagram after the drops to
// carry it, and costs the per-message path nothing. dropstold is its value
// at the last report, or when the socket was set up.
static uint32_t dropstold = 0;

// The socket's drop counter; known false when it cannot be read.
static uint32_t dropcount(int fd, bool* known) {
  uint32_t info[SK_MEMINFO_VARS] {};
  socklen_t len = sizeof info;
  int saved = errno;
  *known = getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
           len >= (SK_MEMINFO_DROPS + 1) * sizeof info[0];
  errno = saved;
  return info[SK_MEMINFO_DROPS];
}

void prepudpsock(int fd) {
  growrcvbuf(fd);
  bool known = false;
  uint32_t now = dropcount(fd, &known);
  dropstold = known ? now : 0;
}

ssize_t recvudp(int fd, char* buf, size_t len, int flags, sockaddr_in* from) {
  socklen_t fromlen = sizeof *from;
  return recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(from), &fromlen);
}

uint32_t takeudpdrops(int fd) {
  bool known = false;
  uint32_t now = dropcount(fd, &known);
  if (!known) return 0;
  uint32_t grown = now - dropstold;  // the counter wraps at 2^32
  dropstold = now;
  return grown;
}

int dropinput(int fd) {
  sock_filter none[] = {{BPF_RET | BPF_K, 0, 0, 0}};  // accept 0 bytes: drop
  sock_fprog prog {1, none};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return -1;
  int saved = errno;
  char byte = 0;
  while (recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  errno = saved;
  return 0;
}

in_port_t syslogport() {
  const servent* sp = getservbyname("syslog", "udp");
  return sp == nullptr ? 0 : static_cast<in_port_t>(sp->s_port);
}

void machinename(char* buf, size_t size) {
  if (gethostname(buf, size) != 0) buf[0] = '\0';
  buf[size - 1] = '\0';
}

// The configuration read anew, the time-outs held to the bound. The state
// is the calling thread's own (_res). res_init reads resolv.conf each time
// and keeps what was set before where the file says nothing; the lookup
// itself is told not to read the file again, which would put back the
// file's time-outs for that lookup.
static void boundresolver() {
  if (res_init() != 0) return;  // the lookup then runs on the built-in defaults
  _res.options |= RES_NORELOAD;
  if (_res.retrans > kResolverWait) _res.retrans = kResolverWait;
  if (_res.retry > kResolverTries) _res.retry = kResolverTries;
}

constexpr size_t kHostBuf = 8192;  // a host entry's names and addresses; more fails the lookup

int resolvehost(const char* name, in_addr* out) {
  boundresolver();
  hostent h {};
  hostent* hp = nullptr;
  int herr = 0;
  char buf[kHostBuf];
  if (gethostbyname_r(name, &h, buf, sizeof buf, &hp, &herr) != 0 || hp == nullptr ||
      hp->h_addrtype != AF_INET || hp->h_addr_list[0] == nullptr)
    return -1;
  memcpy(out, hp->h_addr_list[0], sizeof *out);
  return 0;
}

bool reversename(const in_addr* addr, char* name, size_t size) {
  boundresolver();
  hostent h {};
  hostent* hp = nullptr;
  int herr = 0;
  char buf[kHostBuf];
  if (gethostbyaddr_r(addr, sizeof *addr, AF_INET, &h, buf, sizeof buf, &hp, &herr) != 0 ||
      hp == nullptr || hp->h_name == nullptr)
    return false;
  snprintf(name, size, "%s", hp->h_name);
  return true;
}

// Lookups take a few KiB of stack (the resolver's buffers, the host entry
// above); the default of several MiB would only take address space.
constexpr size_t kThreadStack = 256 * 1024;

int startthread(void* (*body)(void*), void* arg) {
  // The threads allocate only inside the resolver, seldom: one heap serves
  // them all, where glibc would reserve 64 MiB of address space (and touch
  // some of it) for each thread's own.
  static bool oneheap = false;
  if (!oneheap) oneheap = mallopt(M_ARENA_MAX, 1) == 1;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread starts with this mask
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// ==== Connections to collectors ===========================================

// The time-out and the probes of a dead path; a refused option leaves the
// connection as the kernel makes it, which still works.
static void watchpath(int fd) {
  int saved = errno;
  int on = 1;
  int idle = kTcpKeepIdle;
  int interval = kTcpKeepInterval;
  int probes = kTcpKeepProbes;
  unsigned int ms = kTcpDeadSeconds * 1000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  errno = saved;
}

int tcpconnect(const sockaddr_in* to, bool* pending) {
  *pending = false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fd >= kSetSize) {  // beyond what the wait can watch
    close(fd);
    errno = EMFILE;
    return -1;
  }
  watchpath(fd);  // before the connect: the time-out covers its SYNs too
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

// The kernel keeps its count of the unacknowledged bytes after a reset or
// a time-out as well, so a break can still be told what it had not taken.
int64_t tcpunacked(int fd) {
  int saved = errno;
  int n = 0;
  int r = ioctl(fd, SIOCOUTQ, &n);
  errno = saved;
  return r == 0 && n >= 0 ? n : -1;
}

int tcpreadback(int fd, int64_t* heard) {
  char scrap[kTcpReadBack];
  ssize_t n =
      recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);  // one read: a talker cannot hold the loop
  if (n > 0) {
    *heard += n;
    return 0;
  }
  if (n == 0) {
    errno = 0;  // an orderly close
    return 1;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

ssize_t tcpreceive(int fd, char* buf, size_t len) { return recv(fd, buf, len, MSG_DONTWAIT); }

// ==== Spool files ===========================================================

int openspool(const char* dir, const char* path) {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
  // No wait for a FIFO put in the file's place: it is refused below.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errno == ELOOP ? kNotRegular : -1;
  struct stat st {};
  int err = fstat(fd, &st) != 0 ? -1 : !S_ISREG(st.st_mode) ? kNotRegular : 0;
  if (err == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno == EWOULDBLOCK ? kInUse : -1;
  if (err == 0) return fd;
  int saved = errno;
  close(fd);
  errno = saved;
  return err;
}

void punchhole(int fd, int64_t from, int64_t to) {
  constexpr int64_t kBlock = 4096;  // what every file system frees whole
  int64_t first = (from + kBlock - 1) / kBlock * kBlock;
  int64_t last = to / kBlock * kBlock;
  int saved = errno;
  if (last > first) fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first, last - first);
  errno = saved;
}
