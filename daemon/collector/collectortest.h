// collectortest.h -- what the collectors' unit tests share: a collector
// that is a loopback listener of the test's, which can refuse connects and
// listen again on the same port, and the frames it received taken apart.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "jotterd.h"

class TestCollector {
 public:
  TestCollector() {
    bindport(0);
    sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
  }
  ~TestCollector() {
    closeconn();
    if (fd_ >= 0) close(fd_);
    if (filler_ >= 0) close(filler_);
  }
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;
  int port() const { return port_; }
  // No collector: connects are refused (the port stays bound, not listening).
  void refuse() {
    closeconn();
    close(fd_);
    bindport(port_);
    listening_ = false;
  }
  void relisten() {
    if (!listening_) {
      EXPECT_EQ(listen(fd_, 8), 0) << strerror(errno);
    }
    listening_ = true;
  }
  // Small buffers for the connections it accepts, so that a collector
  // that does not read holds little in its kernel.
  void smallbuffers() {
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  bool accepted() {
    if (conn_ < 0) {
      pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return conn_ >= 0;
  }
  // The connection goes; with data unread, the target's end is reset.
  void closeconn() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  // The backlog full: one connection waits unaccepted, and the kernel
  // drops the handshake of every later one, which stays pending.
  void fillbacklog() {
    listen(fd_, 0);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  // Sends up to n bytes to the target, as much as the connection takes now.
  size_t talk(size_t n) {
    static const std::string words(65536, 'w');
    size_t done = 0;
    while (accepted() && done < n) {
      size_t piece = n - done < words.size() ? n - done : words.size();
      ssize_t k = send(conn_, words.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
    return done;
  }
  // The target closed its end: what it sent has been read, then the end.
  bool ended() {
    char byte;
    return accepted() && recv(conn_, &byte, 1, MSG_DONTWAIT) == 0;
  }
  // What has arrived on the connection so far, without waiting.
  std::string take() {
    std::string out;
    if (!accepted()) return out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void bindport(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  int fd_ = -1;
  int conn_ = -1;
  int filler_ = -1;  // the connection that fills the backlog
  int port_ = 0;
  bool listening_ = true;
};

// Octet-counted frames back into their messages, up to a frame that has not
// come whole yet; a stream that is not in frames gives a message "?" and stops.
inline std::vector<std::string> unframestream(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    if (sp == std::string::npos) break;
    size_t digits = s.find_first_not_of("0123456789", at);
    if (digits != sp || sp == at || sp - at > 4) {
      out.push_back("?");
      break;
    }
    size_t len = std::stoul(s.substr(at, sp - at));
    if (sp + 1 + len > s.size()) break;
    out.push_back(s.substr(sp + 1, len));
    at = sp + 1 + len;
  }
  return out;
}

// The receive loop's part for the collectors around one wait of at most
// waitms: what they watch, the wait, and what they do with what it found.
inline void pumpwait(int waitms) {
  fd_set rd;
  fd_set wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  int bound = -1;
  int nfds = tcpwatch(&rd, &wr, 0, &bound);
  if (bound < 0 || bound > waitms) bound = waitms;
  timeval tv {0, bound * 1000};
  int n = select(nfds, &rd, &wr, nullptr, &tv);
  if (n <= 0) {
    FD_ZERO(&rd);
    FD_ZERO(&wr);
  }
  tcpserve(&rd, &wr, n == 0);
}
