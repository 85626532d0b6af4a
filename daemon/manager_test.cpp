// manager_test.cpp -- what the daemon takes from a service manager (passed
// sockets, the notify socket) and the local socket's name, on real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "manager.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Clearing the way for the bind removes a socket left by an earlier run and
// refuses, untouched, anything else that has the name.
TEST(SocketName, OnlyAStaleSocketIsCleared) {
  TempDir dir;
  const std::string p = dir.file("name");
  struct Row {
    const char* what;
    void (*make)(const std::string& path);
    int result;
    bool stays;
  };
  const Row rows[] = {
      {"nothing", [](const std::string&) {}, 0, false},
      {"a stale socket", [](const std::string& path) { close(boundlocal(path)); }, 0, false},
      {"a regular file", [](const std::string& path) { writefile(path, "notes"); }, -1, true},
      {"a directory", [](const std::string& path) { mkdir(path.c_str(), 0700); }, -1, true},
      {"a link to a socket",
       [](const std::string& path) {
         close(boundlocal(path + ".s"));
         symlink((path + ".s").c_str(), path.c_str());
       },
       -1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.make(p);
    errno = 0;
    EXPECT_EQ(clearsockname(p.c_str()), r.result);
    if (r.result != 0) {
      EXPECT_EQ(errno, EEXIST);
    }
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st) == 0, r.stays);
    rmdir(p.c_str());
    unlink(p.c_str());
    unlink((p + ".s").c_str());
  }
}

// A stale socket that cannot be removed keeps the unlink's error (here a
// read-only mount, in a mount namespace of a child's own), so that the
// start-up says why instead of the bind's "Address already in use".
TEST(SocketName, AStaleSocketThatStaysKeepsTheUnlinksError) {
  TempDir dir;
  const std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  const std::string sock = ro + "/sock";
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", ro.c_str(), "tmpfs", 0, nullptr) != 0)
      _exit(77);
    socklen_t len = 0;
    const sockaddr_un sun = localaddr(sock, &len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sun), len) != 0) _exit(3);
    close(fd);  // stale now
    if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(77);
    errno = 0;
    int result = clearsockname(sock.c_str());
    _exit(result == -1 && errno == EROFS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a read-only mount";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "-1 with EROFS";
}

// The variables of the service manager, for this process or another one.
TEST(PassedSockets, OnlyForThisProcess) {
  struct Row {
    const char* what;
    std::string pid;
    const char* fds;
    int count;
  };
  const Row rows[] = {
      {"this process, two sockets", std::to_string(getpid()), "2", 2},
      {"another process", std::to_string(getpid() + 1), "2", 0},
      {"no count", std::to_string(getpid()), nullptr, 0},
      {"a count of 0", std::to_string(getpid()), "0", 0},
      {"a negative count", std::to_string(getpid()), "-3", 0},
      {"this process with a tail", std::to_string(getpid()) + "x", "2", 0},
      {"this process with a sign", "+" + std::to_string(getpid()), "2", 0},
      {"a count with a tail", std::to_string(getpid()), "2x", 0},
      {"an empty count", std::to_string(getpid()), "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    setenv("LISTEN_PID", r.pid.c_str(), 1);
    if (r.fds != nullptr) {
      setenv("LISTEN_FDS", r.fds, 1);
    } else {
      unsetenv("LISTEN_FDS");
    }
    setenv("LISTEN_FDNAMES", "syslog", 1);
    EXPECT_EQ(passedsockets(), r.count);
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr) << "cleared for good";
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
  }
  unsetenv("LISTEN_PID");
  EXPECT_EQ(passedsockets(), 0) << "without the variables";
}

TEST(PassedSockets, FamiliesTold) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int closed = kSetSize - 1;  // below the set's size, and open in no test
  ASSERT_EQ(fcntl(closed, F_GETFD), -1);
  const int beyond = fcntl(fds[1], F_DUPFD_CLOEXEC, kSetSize);  // open, but past the set
  struct Row {
    const char* what;
    int fd;
    int family;
    int err;
  };
  const Row rows[] = {
      {"local datagram", socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), AF_UNIX, 0},
      {"UDP", socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), AF_INET, 0},
      {"local stream", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), -1, EPROTOTYPE},
      {"local seqpacket", socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0), -1, EPROTOTYPE},
      {"UDP over IPv6", socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1, EAFNOSUPPORT},
      {"a pipe", fds[0], -1, ENOTSOCK},
      {"closed", closed, -1, EBADF},
      {"beyond the wait's set", beyond, -1, EMFILE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(dgramfamily(r.fd), r.family);
    if (r.family < 0) {
      EXPECT_EQ(errno, r.err);
    }
    if (r.fd != closed) close(r.fd);
  }
  close(fds[1]);
}

// Each notice is one datagram with the text alone, to a path or an
// abstract name; errno is left as it was, whatever becomes of the send.
// (The socket is looked up once per process: each case runs in a child.)
TEST(Notify, SendsToPathOrAbstractName) {
  TempDir dir;
  struct Row {
    const char* what;
    std::string name;
    bool arrives;
  };
  const Row rows[] = {
      {"a path", dir.file("notify"), true},
      {"an abstract name", "@jotter-test-" + std::to_string(getpid()), true},
      {"a relative name", "notify", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int sink = boundlocal(r.name[0] == 'n' ? dir.file("notify") : r.name);
    pid_t child = fork();
    if (child == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(2);  // where a relative name would lead
      setenv("NOTIFY_SOCKET", r.name.c_str(), 1);
      errno = ENOENT;
      notifystate("READY=1");
      _exit(errno == ENOENT ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "errno kept";
    EXPECT_EQ(receiveon(sink), r.arrives ? "READY=1" : "");
    close(sink);
    unlink(dir.file("notify").c_str());
  }
}

TEST(Notify, NothingWithoutTheVariableNorWhenNobodyListens) {
  for (const char* name : {static_cast<const char*>(nullptr), "/nonexistent/notify"}) {
    pid_t child = fork();
    if (child == 0) {
      if (name != nullptr) {
        setenv("NOTIFY_SOCKET", name, 1);
      } else {
        unsetenv("NOTIFY_SOCKET");
      }
      int before = openfds();
      errno = 0;
      notifystate("READY=1");
      notifystate("STOPPING=1");
      _exit(errno != 0 ? 1 : openfds() - before == (name != nullptr ? 1 : 0) ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << (name ? name : "unset");
  }
}

}  // namespace
