// fuzzkit.cpp -- the daemon fuzz targets' sandbox, resolver stand-in,
// terminals, UDP peer and drain thread (see fuzzkit.h).
//
// The targets are linked with --wrap for open, rename, unlink,
// gethostbyname_r and gethostbyaddr_r, so the daemon's calls land here
// first (from its lookup threads: the stand-in keeps nothing of its own).
// While a run is under way every path is confined to the sandbox: a fuzzed
// configuration may name any file of the machine, and the process may run
// as root. Names are resolved from a fixed table; no query leaves the
// process, whatever network it runs in.
#include "fuzzkit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __wrap_open(const char* path, int flags, ...);
int __wrap_rename(const char* from, const char* to);
int __wrap_unlink(const char* path);
int __wrap_gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen,
                           hostent** result, int* herr);
int __wrap_gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* ret, char* buf,
                           size_t buflen, hostent** result, int* herr);
}

namespace {

constexpr int kFdScan = 4096;      // descriptors the leak check tells apart
constexpr size_t kNameBuf = 4096;  // a confined path

char topdir[256];  // the temp directory: root/ and the rest
char root[300];    // the sandbox root
size_t rootlen = 0;
bool ready = false;
volatile bool confining = false;  // only during a run: libFuzzer's own files pass

struct Term {
  int master = -1;
  int slave = -1;
  char name[128] = "";
};
Term tty;      // terminal destinations
Term console;  // the console device

int peer = -1;  // receives forwarded datagrams
sockaddr_in peerin {};
int senders[4] = {-1, -1, -1, -1};  // 127.0.0.1 .. 127.0.0.3
int inetfd = -1;
sockaddr_in inetin {};

bool wasopen[kFdScan];  // descriptors open when the run began
int wasbeyond = 0;      // and how many above kFdScan

void die(const char* what) {
  fprintf(stderr, "fuzzkit: %s: %s\n", what, strerror(errno));
  exit(2);
}

void openterm(Term& t) {
  if (openpty(&t.master, &t.slave, t.name, nullptr, nullptr) != 0) die("openpty");
  termios raw {};
  tcgetattr(t.slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(t.slave, TCSANOW, &raw);
  fcntl(t.master, F_SETFL, O_NONBLOCK);
  fcntl(t.master, F_SETFD, FD_CLOEXEC);
  fcntl(t.slave, F_SETFD, FD_CLOEXEC);
}

int udpon(uint8_t last, sockaddr_in* out) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x7f000000u | last);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0)
    die("bind on loopback (is lo up?)");
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  if (out != nullptr) *out = sin;
  return fd;
}

// Forwarded datagrams must never exceed one datagram's worth and always
// carry a priority prefix; terminal output is only thrown away.
void* drain(void*) {
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{tty.master, POLLIN, 0}, {console.master, POLLIN, 0}, {peer, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) continue;
    for (int i = 0; i < 2; i++)
      if (p[i].revents != 0)
        while (read(p[i].fd, buf, sizeof buf) > 0) {
        }
    if (p[2].revents != 0) {
      ssize_t n;
      while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
        if (n > kMsgMax) fuzzfail("forwarded datagram longer than 1024 bytes");
        if (n == 0 || buf[0] != '<') fuzzfail("forwarded datagram without a priority prefix");
      }
    }
  }
  return nullptr;
}

void makelayout() {
  char p[kNameBuf];
  for (const char* dir : {"/log", "/var", "/var/log"}) {
    snprintf(p, sizeof p, "%s%s", root, dir);
    mkdir(p, 0755);
  }
  snprintf(p, sizeof p, "%s/tty", root);
  if (symlink(tty.name, p) < 0 && errno != EEXIST) die("symlink");
}

bool keep(const char* path) {
  static const char* const fixed[] = {"", "/log", "/var", "/var/log", "/tty"};
  if (strncmp(path, root, rootlen) != 0) return true;
  for (const char* f : fixed)
    if (strcmp(path + rootlen, f) == 0) return true;
  return false;
}

int removeone(const char* path, const struct stat*, int type, FTW*) {
  if (keep(path)) return 0;
  if (type == FTW_DP)
    rmdir(path);
  else
    __real_unlink(path);
  return 0;
}

void removeall() {
  confining = false;
  if (topdir[0] != '\0') {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", topdir);
    if (system(cmd) != 0) fprintf(stderr, "fuzzkit: could not remove %s\n", topdir);
  }
}

bool dotdot(const char* path) {
  for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
    bool starts = p == path || p[-1] == '/';
    bool ends = p[2] == '\0' || p[2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

bool allowed(const char* path) {
  return strcmp(path, tty.name) == 0 || strcmp(path, console.name) == 0 ||
         strcmp(path, "/dev/null") == 0;
}

// The name to hand the system for path: itself when it already lies in
// the sandbox or is one of the terminals; else the sandbox root before it,
// relative paths as if the sandbox were the working directory. nullptr and
// errno when it must not be touched at all.
const char* confine(const char* path, char (&buf)[kNameBuf]) {
  if (!confining) return path;
  if (dotdot(path)) {
    errno = EACCES;
    return nullptr;
  }
  if (allowed(path)) return path;
  if (strncmp(path, root, rootlen) == 0 && (path[rootlen] == '/' || path[rootlen] == '\0'))
    return path;
  const char* sep = path[0] == '/' ? "" : "/";
  if (static_cast<size_t>(snprintf(buf, sizeof buf, "%s%s%s", root, sep, path)) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return buf;
}

// ==== Resolver stand-in ====================================================

// An entry of name and addr in the caller's buffer, as the C library's
// reentrant lookups fill it: 0 and *result, or ERANGE.
int answerwith(const char* name, in_addr addr, hostent* ret, char* buf, size_t buflen,
               hostent** result, int* herr) {
  struct Area {
    char* aliases[1];
    char* addrs[2];
    in_addr addr;
  };
  size_t n = strlen(name) + 1;
  *result = nullptr;
  if (buflen < sizeof(Area) + alignof(Area) + n) {
    *herr = NETDB_INTERNAL;
    return ERANGE;
  }
  auto* area = reinterpret_cast<Area*>((reinterpret_cast<uintptr_t>(buf) + alignof(Area) - 1) &
                                       ~(uintptr_t {alignof(Area)} - 1));
  char* text = reinterpret_cast<char*>(area + 1);
  memcpy(text, name, n);
  area->addr = addr;
  area->aliases[0] = nullptr;
  area->addrs[0] = reinterpret_cast<char*>(&area->addr);
  area->addrs[1] = nullptr;
  ret->h_name = text;
  ret->h_aliases = area->aliases;
  ret->h_addrtype = AF_INET;
  ret->h_length = 4;
  ret->h_addr_list = area->addrs;
  *result = ret;
  return 0;
}

int notfound(hostent** result, int* herr) {
  *result = nullptr;
  *herr = HOST_NOT_FOUND;
  return 0;
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  char buf[kNameBuf];
  const char* p = confine(path, buf);
  return p == nullptr ? -1 : __real_open(p, flags, mode);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  char b1[kNameBuf];
  char b2[kNameBuf];
  const char* f = confine(from, b1);
  if (f == nullptr) return -1;
  const char* t = confine(to, b2);
  if (t == nullptr) return -1;
  // The terminals are devices outside the sandbox: never move them.
  if (confining && (allowed(f) || allowed(t))) {
    errno = EACCES;
    return -1;
  }
  return __real_rename(f, t);
}

extern "C" int __wrap_unlink(const char* path) {
  char buf[kNameBuf];
  const char* p = confine(path, buf);
  if (p == nullptr) return -1;
  if (confining && allowed(p)) {
    errno = EACCES;
    return -1;
  }
  return __real_unlink(p);
}

// "localhost" and numeric addresses resolve; every other name is unknown.
extern "C" int __wrap_gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen,
                                      hostent** result, int* herr) {
  in_addr addr {};
  if (strcmp(name, "localhost") == 0) {
    addr.s_addr = htonl(INADDR_LOOPBACK);
    return answerwith(name, addr, ret, buf, buflen, result, herr);
  }
  if (inet_aton(name, &addr) != 0) return answerwith(name, addr, ret, buf, buflen, result, herr);
  return notfound(result, herr);
}

// 127.0.0.1 is loopback.fuzz.example, 127.0.0.2 a name of over 300
// characters in that domain, every other address has no name.
extern "C" int __wrap_gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* ret,
                                      char* buf, size_t buflen, hostent** result, int* herr) {
  in_addr a {};
  if (type != AF_INET || len != sizeof a) return notfound(result, herr);
  memcpy(&a, addr, sizeof a);
  if (a.s_addr == htonl(0x7f000001u))
    return answerwith("loopback.fuzz.example", a, ret, buf, buflen, result, herr);
  if (a.s_addr == htonl(0x7f000002u)) {
    char longname[400];
    memset(longname, 'h', 300);
    snprintf(longname + 300, sizeof longname - 300, ".fuzz.example");
    return answerwith(longname, a, ret, buf, buflen, result, herr);
  }
  return notfound(result, herr);
}

void kitsetup() {
  if (ready) return;
  ready = true;
  setenv("TZ", "UTC0", 1);
  tzset();
  const char* tmp = getenv("TMPDIR");
  snprintf(topdir, sizeof topdir, "%s/jotter-fuzz-XXXXXX",
           tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
  if (mkdtemp(topdir) == nullptr) die("mkdtemp");
  snprintf(root, sizeof root, "%s/fs", topdir);
  rootlen = strlen(root);
  if (mkdir(root, 0755) < 0) die("mkdir");
  atexit(removeall);
  // A TLS line without a CA file reads OpenSSL's default trust store: an
  // empty one beside the sandbox, not the machine's.
  char store[sizeof topdir + 16];
  snprintf(store, sizeof store, "%s/no-ca.pem", topdir);
  setenv("SSL_CERT_FILE", store, 1);
  snprintf(store, sizeof store, "%s/no-ca", topdir);
  setenv("SSL_CERT_DIR", store, 1);
  // The daemon's lookup helpers and their descriptors, made once before
  // any run counts descriptors: a run must not see them appear.
  if (!startnamer(true)) die("the lookup helpers");
  openterm(tty);
  openterm(console);
  setenv(kConsoleEnv, console.name, 1);
  makelayout();
  peer = udpon(1, &peerin);
  for (int h = 1; h <= 3; h++) senders[h] = udpon(static_cast<uint8_t>(h), nullptr);
  inetfd = udpon(1, &inetin);
  // The daemon's traces and its "cannot open" line go nowhere.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) die("/dev/null");
  close(null);
  setvbuf(stdout, nullptr, _IONBF, 0);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, drain, nullptr) != 0) die("pthread_create");
  pthread_detach(thread);
}

const char* sandboxroot() { return root; }
const char* sandboxtop() { return topdir; }

void sandboxpath(char* buf, size_t size, const char* name) {
  snprintf(buf, size, "%s/%s", root, name);
}

const char* ttyname_() { return tty.name; }
const char* consolename_() { return console.name; }
const sockaddr_in* peeraddr() { return &peerin; }
int sendersock(int host) { return senders[host >= 1 && host <= 3 ? host : 1]; }
int daemoninetsock() { return inetfd; }
const sockaddr_in* inetaddr() { return &inetin; }

void resetfuzz(time_t t, int32_t sizelog) {
  resetstate();
  num_logs = 2;
  size_log = sizelog;
  prepconsole();
  configured = 1;
  snprintf(localhost, sizeof localhost, "fuzzhost");
  g_fixedclock = t;
  errno = 0;
  notefds();
  confining = true;
}

void cleansandbox() {
  confining = false;
  nftw(root, removeone, 16, FTW_DEPTH | FTW_PHYS);
  makelayout();
}

// The open descriptors, from the process's descriptor directory; the
// directory's own descriptor is not counted.
static void listfds(bool (&isopen)[kFdScan], int& beyond) {
  memset(isopen, 0, sizeof isopen);
  beyond = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) die("/proc/self/fd");
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == dirfd(dir)) continue;
    if (fd < kFdScan)
      isopen[fd] = true;
    else
      beyond++;
  }
  closedir(dir);
}

void notefds() { listfds(wasopen, wasbeyond); }

void checkfds(const char* where) {
  bool isopen[kFdScan];
  int beyond;
  listfds(isopen, beyond);
  for (int fd = 0; fd < kFdScan; fd++) {
    if (isopen[fd] == wasopen[fd]) continue;
    char text[160];
    snprintf(text, sizeof text, "%s: descriptor %d %s", where, fd,
             isopen[fd] ? "left open (leaked)" : "closed behind the owner's back");
    fuzzfail(text);
  }
  if (beyond != wasbeyond) fuzzfail("descriptors beyond the first 4096 leaked or lost");
}

void fuzzfail(const char* what) {
  fprintf(stderr, "\n==FUZZ CHECK FAILED== %s\n", what);
  abort();
}
