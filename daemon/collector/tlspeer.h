// tlspeer.h -- the TLS tests' collector: a loopback listener whose thread
// takes one connection at a time, makes the server's side of the handshake
// with a certificate of tests/tlscerts.sh (demanding a client certificate,
// limited in its versions, or not speaking TLS at all when told), and
// keeps what the sender wrote. Also the certificates, made once per test
// program, and their fingerprints as openssl prints them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testutil.h"

// The certificates' folder, made at the first call; "" when the openssl
// command failed (the test then fails with the script's words). The first
// call also gives OpenSSL, before its first use in this process, a system
// configuration of the test's that lowers every floor (TLS 1.0, security
// level 0), so that the daemon's own floors are what the tests see.
inline const std::string& tlscerts() {
  static TempDir dir;
  static std::string made;
  if (made.empty()) {
    writefile(dir.path + "/openssl.cnf",
              "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
              "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
    setenv("OPENSSL_CONF", (dir.path + "/openssl.cnf").c_str(), 1);
    std::string cmd =
        std::string("sh ") + TLSCERTS + " " + dir.path + "/certs >" + dir.path + "/made.log 2>&1";
    if (system(cmd.c_str()) == 0) made = dir.path + "/certs";
  }
  return made;
}

inline std::string certfile(const std::string& name) { return tlscerts() + "/" + name; }

// "AB:CD:..." of a certificate, as openssl x509 -fingerprint -sha256 prints it.
inline std::string fingerprint(const std::string& pem) {
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + certfile(pem);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = "";
  if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
  pclose(p);
  std::string s = line;
  size_t eq = s.find('=');
  if (eq == std::string::npos) return "";
  s = s.substr(eq + 1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// How the collector behaves on the connection it takes.
struct PeerMode {
  std::string cert = "good";  // NAME of NAME.pem and NAME.key
  bool demand = false;        // a client certificate from the test CA is required
  int maxversion = 0;         // e.g. TLS1_2_VERSION; 0: the library's newest
  bool plain = false;         // no TLS: reads and drops, says nothing
  std::string answer;         // plain: written once something came
  bool renegotiate = false;   // asks for a renegotiation after the handshake
  bool notickets = false;     // sends no TLS 1.3 session ticket
  int rcvbuf = 0;             // a small receive buffer, set before the accept
  bool relp = false;          // answers RELP commands, as Debian's RELP server does
  std::string garbage;        // written raw on the connection once the handshake is done
};

class TlsPeer {
 public:
  TlsPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TlsPeer() {
    stop();
    close(fd_);
  }
  int port() const { return port_; }

  // Listens, and serves one connection after another in its thread.
  void start(const PeerMode& mode) {
    stop();
    mode_ = mode;
    if (mode.rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &mode.rcvbuf, sizeof mode.rcvbuf);
    listen(fd_, 8);
    quit_ = false;
    thread_ = std::thread([this] { serve(); });
  }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Let the thread read (it holds off while paused: the sender's data then
  // waits in the kernel).
  void pause(bool on) { paused_ = on; }
  // The connection now served is closed with what it did not read, which
  // resets it; the thread goes on with the next.
  void reset() { reset_ = true; }

  std::string plain() const {
    std::lock_guard<std::mutex> hold(mu_);
    return plain_;
  }
  // relp: the frames of the syslog commands answered, one after another.
  std::string relpframes() const {
    std::lock_guard<std::mutex> hold(mu_);
    return relpframes_;
  }
  size_t rawbytes() const { return raw_; }  // bytes of anything that came, plain mode
  int handshakes() const { return handshakes_; }
  int connections() const { return connections_; }
  std::string peername() const {
    std::lock_guard<std::mutex> hold(mu_);
    return peercn_;
  }
  int version() const { return version_; }
  bool renegotiated() const { return renegotiated_; }
  // The bytes in the receive queue of the connection now being served.
  int queued() const {
    int n = -1;
    if (conn_ >= 0) ioctl(conn_, FIONREAD, &n);
    return n;
  }
  // Plain text taken so far (the serving thread's count).
  size_t taken() const { return taken_; }

 private:
  void serve() {
    // The library writes to senders that have left: EPIPE for this thread,
    // no signal for the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!quit_) {
      pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      conn_ = c;
      if (mode_.plain)
        serveplain(c);
      else
        servetls(c);
      conn_ = -1;
      close(c);
    }
    listen(fd_, 0);
  }
  bool wait(int fd, short events) {
    while (!quit_) {
      pollfd p {fd, events, 0};
      int n = poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }
  void serveplain(int c) {
    char buf[4096];
    bool answered = false;
    while (wait(c, POLLIN)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      raw_ += static_cast<size_t>(n);
      if (!mode_.answer.empty() && !answered) {
        answered = true;
        send(c, mode_.answer.data(), mode_.answer.size(), MSG_NOSIGNAL);
      }
    }
  }
  void servetls(int c) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx, 0);  // the collector is as weak as told
    SSL_CTX_use_certificate_chain_file(ctx, certfile(mode_.cert + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certfile(mode_.cert + ".key").c_str(), SSL_FILETYPE_PEM);
    if (mode_.maxversion != 0) SSL_CTX_set_max_proto_version(ctx, mode_.maxversion);
    if (mode_.notickets) SSL_CTX_set_num_tickets(ctx, 0);
    if (mode_.demand) {
      SSL_CTX_load_verify_file(ctx, certfile("ca.pem").c_str());
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL* ssl = SSL_new(ctx);
    fcntl(c, F_SETFL, O_NONBLOCK);
    SSL_set_fd(ssl, c);
    bool up = false;
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl);
      if (r == 1) {
        up = true;
        break;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ && wait(c, POLLIN)) continue;
      if (e == SSL_ERROR_WANT_WRITE && wait(c, POLLOUT)) continue;
      break;
    }
    if (up) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        relpat_ = plain_.size();
      }
      handshakes_++;
      version_ = SSL_version(ssl);
      if (X509* x = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        std::lock_guard<std::mutex> hold(mu_);
        peercn_ = cn;
        X509_free(x);
      }
      if (!mode_.garbage.empty()) send(c, mode_.garbage.data(), mode_.garbage.size(), MSG_NOSIGNAL);
      if (mode_.renegotiate) {
        SSL_renegotiate(ssl);
        SSL_do_handshake(ssl);
      }
      char buf[16384];
      while (!quit_ && !reset_) {
        if (paused_) {
          usleep(2000);
          continue;
        }
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          std::string answers;
          {
            std::lock_guard<std::mutex> hold(mu_);
            plain_.append(buf, static_cast<size_t>(n));
            taken_ += static_cast<size_t>(n);
            if (mode_.relp) answers = answer();
          }
          for (size_t at = 0; at < answers.size();) {
            int w = SSL_write(ssl, answers.data() + at, static_cast<int>(answers.size() - at));
            if (w > 0)
              at += static_cast<size_t>(w);
            else if (!wait(c, POLLOUT | POLLIN))
              break;
          }
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ && wait(c, POLLIN)) continue;
        if (e == SSL_ERROR_WANT_WRITE && wait(c, POLLOUT)) continue;
        break;
      }
      if (mode_.renegotiate && SSL_renegotiate_pending(ssl) == 0) renegotiated_ = true;
    }
    if (reset_) {
      linger off {1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      reset_ = false;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // The answers to the whole RELP commands that plain_ holds from relpat_
  // (this connection's first byte, at first) on.
  std::string answer() {
    std::string out;
    for (;;) {
      size_t sp1 = plain_.find(' ', relpat_);
      size_t sp2 = sp1 == std::string::npos ? sp1 : plain_.find(' ', sp1 + 1);
      size_t sp3 = sp2 == std::string::npos ? sp2 : plain_.find_first_of(" \n", sp2 + 1);
      if (sp3 == std::string::npos) break;
      size_t len = std::stoul(plain_.substr(sp2 + 1, sp3 - sp2 - 1));
      size_t end = sp3 + (len > 0 ? 1 : 0) + len + 1;
      if (end > plain_.size()) break;
      std::string txnr = plain_.substr(relpat_, sp1 - relpat_);
      std::string cmd = plain_.substr(sp1 + 1, sp2 - sp1 - 1);
      if (cmd == "open")
        out += txnr +
               " rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,"
               "http://librelp.adiscon.com\ncommands=syslog\n";
      else
        out += txnr + " rsp 6 200 OK\n";
      if (cmd == "syslog") relpframes_ += plain_.substr(sp2 + 1, end - sp2 - 2);  // "LEN MSG"
      relpat_ = end;
    }
    return out;
  }

  int fd_ = -1;
  int port_ = 0;
  size_t relpat_ = 0;
  std::string relpframes_;
  PeerMode mode_;
  std::thread thread_;
  std::atomic<bool> quit_ {false};
  std::atomic<bool> paused_ {false};
  std::atomic<bool> reset_ {false};
  std::atomic<int> conn_ {-1};
  std::atomic<int> handshakes_ {0};
  std::atomic<int> connections_ {0};
  std::atomic<int> version_ {0};
  std::atomic<bool> renegotiated_ {false};
  std::atomic<size_t> raw_ {0};
  std::atomic<size_t> taken_ {0};
  mutable std::mutex mu_;
  std::string plain_;
  std::string peercn_;
};
