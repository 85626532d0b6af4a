// platform.cpp -- the Linux/glibc side of the daemon: console device, clock,
// signal noting and the race-free wait, socket buffers, services and names.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
// given back, as if none were left.
static int keepable(int fd) {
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
  return keepable(fd);
}

int openconsole() {
  return keepable(open(consoledevice(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
}

// ==== Clock ================================================================

time_t g_fixedclock = 0;

time_t readclock() {
  if (g_fixedclock != 0) return g_fixedclock;
  return time(nullptr);  // served by the vDSO: no system call
}

// ==== Signals ==============================================================

volatile sig_atomic_t g_gothup = 0;
volatile sig_atomic_t g_gotalrm = 0;
volatile sig_atomic_t g_gotterm = 0;

static sigset_t waitmask;  // the mask in force inside the wait

static void notehup(int) { g_gothup = 1; }
static void notealrm(int) { g_gotalrm = 1; }
static void noteterm(int sig) { g_gotterm = sig; }

static void catchsig(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must fail with EINTR
  sigaction(sig, &sa, nullptr);
}

// Block sig outside the wait and open it inside.
static void noteonly(int sig, void (*handler)(int)) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_BLOCK, &one, nullptr);
  sigdelset(&waitmask, sig);
  catchsig(sig, handler);
}

void installsignals(bool quitstops) {
  sigprocmask(SIG_BLOCK, nullptr, &waitmask);  // what the caller left blocked
  noteonly(SIGTERM, noteterm);
  noteonly(SIGINT, noteterm);
#ifdef SIGBREAK
  noteonly(SIGBREAK, noteterm);
#endif
  if (quitstops) {
    noteonly(SIGQUIT, noteterm);
  } else {
    signal(SIGQUIT, SIG_IGN);
  }
  noteonly(SIGALRM, notealrm);
  // A destination whose reader went away fails its write (EPIPE) and is
  // switched off; it must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
}

// Until now a hang-up has its default effect.
void installhup() { noteonly(SIGHUP, notehup); }

void armalarm(int seconds) { alarm(static_cast<unsigned>(seconds)); }

int waitinput(int nfds, fd_set* readfds) {
  return pselect(nfds, readfds, nullptr, nullptr, nullptr, &waitmask);
}

// ==== Sockets and names ====================================================

constexpr int kRcvBufBytes = 4 << 20;  // rides out bursts of small datagrams

void growrcvbuf(int fd) {
  int size = kRcvBufBytes;
  int saved = errno;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  errno = saved;  // a refused size changes nothing the daemon reports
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
