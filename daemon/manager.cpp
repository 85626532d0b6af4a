// manager.cpp -- the service manager's side of the daemon: the local
// socket's name, the passed sockets and the readiness notices.
#include "manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform.h"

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
  if (unlink(path) != 0 && errno != ENOENT) return -1;  // EROFS, EACCES, ...: said as they are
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

// The value of a variable that must be a decimal number and nothing else
// ("123x", "", " 12" and "+3" are not); -1 when it is not one.
static long wholenumber(const char* text) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  return (*end != '\0' || errno == ERANGE) ? -1 : v;
}

int passedsockets() {
  int saved = errno;
  long pid = wholenumber(getenv("LISTEN_PID"));
  long n = wholenumber(getenv("LISTEN_FDS"));
  errno = saved;
  if (pid != getpid()) n = 0;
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
