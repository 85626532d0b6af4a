// nameserver.h -- a name server for tests, run in a thread of the test in a
// network namespace the test made: it answers each A or PTR query as the
// test's rule says (an address, a name, no such name, or never), after the
// delay the rule gives, and notes when it answered what. Header-only, for
// the unit tests and the end-to-end tests alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testdns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;

// What the server does with one query.
struct Reply {
  int delayms = 0;     // before the answer goes; -1: it never goes
  bool found = false;  // else "no such name"
  std::string data;    // A: a dotted quad; PTR: the name
};

// The rule sees the query's name as written ("7.0.0.127.in-addr.arpa",
// "loghost.test") and its type.
using Rule = std::function<Reply(const std::string& name, uint16_t type)>;

inline int64_t nowms() {
  timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class NameServer {
 public:
  NameServer() = default;
  ~NameServer() { stop(); }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Binds addr:53 (the address must be local) and starts serving; false
  // with errno when the socket cannot be had.
  bool start(const std::string& addr, Rule rule) {
    rule_ = std::move(rule);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    if (fd_ < 0 || inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
      return false;
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int queries() const { return queries_; }
  // When (nowms) the first answer for name went; -1 while none has.
  int64_t answeredat(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto at = answered_.find(name);
    return at == answered_.end() ? -1 : at->second;
  }

 private:
  struct Due {
    int64_t at;
    std::string name;
    std::vector<uint8_t> bytes;
    sockaddr_in to;
  };

  static void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  static void putname(std::vector<uint8_t>& out, const std::string& name) {
    size_t at = 0;
    while (at < name.size()) {
      size_t dot = name.find('.', at);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<uint8_t>(dot - at));
      out.insert(out.end(), name.begin() + static_cast<long>(at),
                 name.begin() + static_cast<long>(dot));
      at = dot + 1;
    }
    out.push_back(0);
  }

  // The answer to one query, or nothing when it is no query we read.
  bool answer(const uint8_t* q, size_t n, Due* due) {
    if (n < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return false;
    std::string name;
    size_t at = 12;
    while (at < n && q[at] != 0) {
      size_t len = q[at];
      if ((len & 0xC0) != 0 || at + 1 + len > n) return false;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + at + 1), len);
      at += 1 + len;
    }
    if (at + 5 > n) return false;
    uint16_t type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
    size_t qend = at + 5;
    Reply r = rule_(name, type);
    if (r.delayms < 0) return false;
    bool give = r.found && (type == kTypeA || type == kTypePtr);
    std::vector<uint8_t>& out = due->bytes;
    out.assign(q, q + 2);                                           // the id
    out.push_back(static_cast<uint8_t>(0x84 | (q[2] & 0x01)));      // answer, authoritative, RD
    out.push_back(static_cast<uint8_t>(0x80 | (r.found ? 0 : 3)));  // RA; no such name
    put16(out, 1);
    put16(out, give ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), q + 12, q + qend);  // the question as asked
    if (give) {
      put16(out, 0xC00C);  // the question's name
      put16(out, type);
      put16(out, 1);
      put16(out, 0);
      put16(out, 60);
      std::vector<uint8_t> data;
      if (type == kTypeA) {
        in_addr a {};
        inet_pton(AF_INET, r.data.c_str(), &a);
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        data.assign(b, b + 4);
      } else {
        putname(data, r.data);
      }
      put16(out, static_cast<uint16_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
    }
    due->name = name;
    due->at = nowms() + r.delayms;
    return true;
  }

  void serve() {
    std::vector<Due> pending;
    uint8_t buf[1500];
    while (running_) {
      int64_t now = nowms();
      int wait = 20;
      for (const Due& d : pending) wait = std::min<int64_t>(wait, std::max<int64_t>(0, d.at - now));
      pollfd p {fd_, POLLIN, 0};
      poll(&p, 1, wait);
      for (;;) {
        Due d {};
        socklen_t len = sizeof d.to;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d.to), &len);
        if (n < 0) break;
        queries_++;
        if (answer(buf, static_cast<size_t>(n), &d)) pending.push_back(std::move(d));
      }
      now = nowms();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->at > now) {
          ++it;
          continue;
        }
        sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
               sizeof it->to);
        {
          std::lock_guard<std::mutex> hold(lock_);
          answered_.emplace(it->name, nowms());
        }
        it = pending.erase(it);
      }
    }
  }

  Rule rule_;
  int fd_ = -1;
  std::atomic<bool> running_ {false};
  std::atomic<int> queries_ {0};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, int64_t> answered_;
};

// The PTR query name of a dotted quad: "127.0.0.7" is "7.0.0.127.in-addr.arpa".
inline std::string ptrname(const std::string& quad) {
  std::string out = "in-addr.arpa";
  size_t at = 0;
  for (;;) {
    size_t dot = quad.find('.', at);
    out = quad.substr(at, dot == std::string::npos ? std::string::npos : dot - at) + "." + out;
    if (dot == std::string::npos) return out;
    at = dot + 1;
  }
}

}  // namespace testdns
