// support.h -- the file, directory and local-socket helpers that the unit
// tests and the end-to-end tests both use. Header-only, so that either test program, and
// the soak run, take it without a library of its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

// The whole file; "" when it is missing.
inline std::string readfile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Writes content over the file in place (same inode, so that a bind mount of
// it sees the change), making it when missing; false when not all was written.
inline bool writefile(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == content.size();
}

// The names in a directory but "." and ".."; none when it cannot be read.
inline std::set<std::string> listdir(const std::string& dir) {
  std::set<std::string> names;
  DIR* dp = opendir(dir.c_str());
  if (dp == nullptr) return names;
  while (const dirent* e = readdir(dp))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(dp);
  return names;
}

// How many names a directory holds, -1 when it cannot be read: the
// descriptors of a process under /proc/PID/fd, its threads under task.
inline int countdir(const std::string& dir) {
  if (access(dir.c_str(), R_OK) != 0) return -1;
  return static_cast<int>(listdir(dir).size());
}

// Descriptors this process holds (the one that counts them included).
inline int openfds() { return countdir("/proc/self/fd"); }

// A path of exactly total characters under root, the directories on the way
// made, as deep as the 255-byte limit of a name demands; its last
// component ends in ".log" and leaves room for any generation suffix.
inline std::string longpath(const std::string& root, size_t total) {
  std::string path = root;
  char fill = 'a';
  while (total - path.size() - 1 > 200) {
    path += "/" + std::string(150, fill++);
    mkdir(path.c_str(), 0755);
  }
  size_t left = total - path.size() - 1;
  return path + "/" + std::string(left - 4, 'z') + ".log";
}

// The address of a local socket name, "@name" standing for the abstract
// one; *len gets its length. Names longer than the field are cut.
inline sockaddr_un localaddr(const std::string& name, socklen_t* len) {
  sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  size_t n = name.size() < sizeof sun.sun_path ? name.size() : sizeof sun.sun_path - 1;
  memcpy(sun.sun_path, name.data(), n);
  if (n > 0 && name[0] == '@') sun.sun_path[0] = '\0';
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return sun;
}

// A local socket of type bound at name; -1 with errno on failure.
inline int bindlocal(const std::string& name, int type = SOCK_DGRAM) {
  socklen_t len = 0;
  const sockaddr_un sun = localaddr(name, &len);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&sun), len) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
