// jotbench.cpp -- the daemon's performance benchmark: load generator, output
// checker and orchestration. For every case it runs jotterd and the floor
// program jotfloor in turn (A B B A A B ...), sends numbered datagrams, waits until
// every sequence number is on disk (or at the forwarding peer) exactly once and
// prints one table of medians, each figure also as a ratio to the floor.
//
// It must run inside private network, UTS and mount namespaces (bench/run.sh
// makes them): both programs bind the syslog UDP port, and the forwarding case
// builds a peer namespace joined by a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// ==== Constants ============================================================

constexpr int kDgramLen = 80;  // bytes of one benchmark datagram
constexpr int kStampLen = 19;  // "YYYY-MM-DD HH.MM.SS"
constexpr int kPrefixLen = 4;  // "<13>"
constexpr int kLineLen = kStampLen + 1 + (kDgramLen - kPrefixLen) + 1;  // one file entry
constexpr int kBatch = 64;                                              // datagrams per sendmmsg
constexpr int kSyslogPort = 514;                   // where both programs listen
constexpr long kPollNs = 100'000;                  // completion poll period
constexpr long kIdleNs = 500'000'000;              // no growth this long after the sends: done
constexpr long kSinkIdleNs = 1'000'000'000;        // the peer's idea of the same
constexpr const char* kSizeLog = "2000000000";     // no rotation during a run
constexpr const char* kPeerAddr = "169.254.77.2";  // link-local: never routed off the veth
constexpr const char* kLocalAddr = "169.254.77.1";
constexpr int kSinkRcvBuf = 32 << 20;  // the peer must never be the one that drops

// ==== Small helpers ========================================================

static bool g_verbose = false;

static int64_t nowns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

static void sleepns(long ns) {
  timespec ts = {0, ns};
  nanosleep(&ts, nullptr);
}

[[gnu::format(printf, 1, 2)]] static void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

[[noreturn, gnu::format(printf, 1, 2)]] static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("jotbench: fatal: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(111);
}

static std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
static std::string fmt(const char* f, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

static int writefile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

static std::string readfile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

static int64_t sizeof_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

static double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static void removetree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) note("jotbench: could not remove %s\n", dir.c_str());
}

// ==== /proc figures of the program under test ===============================

// On-CPU time in nanoseconds: the scheduler's own count where the kernel
// keeps it, else user plus system time in clock ticks.
static int64_t cputime(pid_t pid) {
  std::string s = readfile(fmt("/proc/%d/schedstat", static_cast<int>(pid)));
  if (!s.empty()) return strtoll(s.c_str(), nullptr, 10);
  s = readfile(fmt("/proc/%d/stat", static_cast<int>(pid)));
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime 14, stime 15.
  const char* c = s.c_str() + p + 2;
  long long ut = 0, st = 0;
  for (int field = 3; field <= 15 && *c != '\0'; field++) {
    if (field == 14) ut = strtoll(c, nullptr, 10);
    if (field == 15) st = strtoll(c, nullptr, 10);
    c = strchr(c, ' ');
    if (c == nullptr) break;
    c++;
  }
  return (ut + st) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

static long peakrss(pid_t pid) {
  std::string s = readfile(fmt("/proc/%d/status", static_cast<int>(pid)));
  size_t p = s.find("VmHWM:");
  return p == std::string::npos ? -1 : strtol(s.c_str() + p + 6, nullptr, 10);
}

// ==== The namespace this runs in ===========================================

static ino_t netns(const char* pid) {
  struct stat st;
  std::string path = std::string("/proc/") + pid + "/ns/net";
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

static void bringuplo() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) die("lo: %s", strerror(errno));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) die("cannot bring lo up: %s", strerror(errno));
  close(fd);
}

// ==== Cases ================================================================

enum class Input { LOCAL, UDP };

struct benchcase {
  const char* name;   // for -c
  const char* label;  // in the table
  Input input;
  int files;        // file destinations (0 with forward)
  bool forward;     // one forward destination instead of files
  bool identical;   // a stream of one message, then an end marker
  long rate;        // datagrams per second; 0: as fast as the sender can
  long count;       // datagrams per run before scaling
  bool floornames;  // the floor names UDP senders by reverse lookup (-R)
  bool nowait;      // the floor that waits only when empty (-N) runs too
};

static const benchcase kCases[] = {
    {"local1", "local socket -> 1 file", Input::LOCAL, 1, false, false, 0, 300'000, false, true},
    {"local10", "local socket -> 10 files", Input::LOCAL, 10, false, false, 0, 40'000, false, true},
    {"udp100k", "UDP paced 100k/s -> 1 file", Input::UDP, 1, false, false, 100'000, 150'000, false,
     false},
    {"udp250k", "UDP paced 250k/s -> 1 file", Input::UDP, 1, false, false, 250'000, 375'000, false,
     false},
    {"udpmax", "UDP unpaced -> 1 file", Input::UDP, 1, false, false, 0, 300'000, false, false},
    {"udp100kR", "UDP 100k/s, named sender", Input::UDP, 1, false, false, 100'000, 150'000, false,
     false},
    {"repeat", "local, identical msgs -> 1 file", Input::LOCAL, 1, false, true, 0, 300'000, false,
     false},
    {"forward", "local socket -> UDP peer", Input::LOCAL, 0, true, false, 0, 150'000, false, false},
    {"tcp", "local socket -> TCP collector (lo)", Input::LOCAL, 1, false, false, 0, 300'000, false,
     false},
    {"tcpS", "local -> TCP collector, -S", Input::LOCAL, 1, false, false, 0, 300'000, false, false},
    {"tcpaway", "local -> collector away, -S", Input::LOCAL, 1, false, false, 0, 300'000, false,
     false},
    {"relp", "local socket -> RELP collector (lo)", Input::LOCAL, 1, false, false, 0, 300'000,
     false, false},
    {"tls", "local socket -> TLS collector (lo)", Input::LOCAL, 1, false, false, 0, 300'000, false,
     false},
};

// The TCP cases: jotterd forwards to a collector on loopback (tcpsink),
// without a spool and with one (-S, tcpS), or to one that is away, so that
// every entry goes to its spool (tcpaway), whose file is then the output;
// the floor, which has no TCP, writes the one file of local1, so the rows'
// ratios and their targets hold jotterd's TCP rate against one file. The
// RELP case is tcp's with a collector that answers every entry (relpsink),
// the TLS case tcp's over TLS (`@@tls://`, the sink's certificate as the
// target's CA file).
static bool isrelp(const benchcase& c) { return strcmp(c.name, "relp") == 0; }
static bool istls(const benchcase& c) { return strcmp(c.name, "tls") == 0; }
static bool istcp(const benchcase& c) {
  return strncmp(c.name, "tcp", 3) == 0 || isrelp(c) || istls(c);
}
static bool spools(const benchcase& c) {
  return istcp(c) && strcmp(c.name, "tcp") != 0 && !isrelp(c) && !istls(c);
}
static bool away(const benchcase& c) { return strcmp(c.name, "tcpaway") == 0; }

struct runresult {
  bool ok = false;
  double rate = 0;    // messages per second, first send to last entry
  long received = 0;  // distinct sequence numbers seen
  long lost = 0;
  long doubled = 0;
  double cpums = 0;    // CPU per 100,000 messages, milliseconds
  long hwm = -1;       // VmHWM, KiB
  double startms = 0;  // exec to the probe entry on disk
};

// ==== The forwarding peer ==================================================

// A child process in a network namespace of its own, joined to ours by a
// veth pair; it counts the sequence numbers of the datagrams forwarded to it.
struct peer {
  pid_t pid = -1;
  int cmd = -1;     // to the peer: "R run count\n"
  int res = -1;     // from the peer: "P\n" (probe seen), "D distinct doubled lastns\n"
  std::string why;  // why there is none
};

static peer g_peer;

static long parseseq(const char* p, size_t n, const char* tag, int run) {
  const char* hit = static_cast<const char*>(memmem(p, n, tag, strlen(tag)));
  if (hit == nullptr) return -2;
  const char* end = p + n;
  const char* q = hit + strlen(tag);
  if (end - q < 4 || atoi(std::string(q, 4).c_str()) != run) return -2;
  q += 4;
  if (end - q < 3 || memcmp(q, " S=", 3) != 0) return -1;  // a probe has no number
  q += 3;
  long seq = 0;
  while (q < end && *q >= '0' && *q <= '9') seq = seq * 10 + (*q++ - '0');
  return seq;
}

// What a sink has seen of one run: the probe, then each sequence number
// once (or more often: doubled), and when the last new one came.
struct tally {
  std::vector<uint8_t> seen;
  long distinct = 0;
  long doubled = 0;
  int64_t lastnew = 0;
  int64_t lastany = 0;
  bool probed = false;

  void reset(long count) {
    seen.assign(static_cast<size_t>(count), 0);
    distinct = doubled = 0;
    lastnew = lastany = 0;
    probed = false;
  }
  // One message of run, received at t; the probe is said on res.
  void take(const char* m, size_t len, int run, int res, int64_t t) {
    if (!probed && parseseq(m, len, "jbprobe R=", run) == -1) {
      probed = true;
      dprintf(res, "P\n");
      return;
    }
    long seq = parseseq(m, len, "jbench R=", run);
    if (seq < 0 || seq >= static_cast<long>(seen.size())) return;
    lastany = t;
    if (seen[static_cast<size_t>(seq)]++ == 0) {
      distinct++;
      lastnew = t;
    } else {
      doubled++;
    }
  }
  void report(int res) const {
    dprintf(res, "D %ld %ld %lld\n", distinct, doubled, static_cast<long long>(lastnew));
  }
};

[[noreturn]] static void peermain(int cmd, int res, int sync) {
  if (unshare(CLONE_NEWNET) < 0) {
    dprintf(sync, "unshare: %s\n", strerror(errno));
    _exit(1);
  }
  dprintf(sync, "u\n");
  char go;
  if (read(cmd, &go, 1) != 1) _exit(1);
  std::string up =
      fmt("ip addr add %s/30 dev jbB && ip link set jbB up && ip link set lo up", kPeerAddr);
  if (system(up.c_str()) != 0) {
    dprintf(sync, "ip in the peer namespace failed\n");
    _exit(1);
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = kSinkRcvBuf;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kSyslogPort);
  if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
    dprintf(sync, "peer bind: %s\n", strerror(errno));
    _exit(1);
  }
  dprintf(sync, "r\n");
  close(sync);

  static char bufs[kBatch][1100];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  int run = -1;
  long count = 0;
  tally tl;
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{cmd, POLLIN, 0}, {s, POLLIN, 0}};
    if (poll(fds, 2, 50) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents != 0) {
      char c[256];
      ssize_t n = read(cmd, c, sizeof c);
      if (n <= 0) _exit(0);  // the benchmark is over
      pending.append(c, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        sscanf(pending.c_str(), "R %d %ld", &run, &count);
        pending.erase(0, nl + 1);
        tl.reset(count);
      }
    }
    if (fds[1].revents != 0) {
      for (int i = 0; i < kBatch; i++) {
        iovs[i] = {bufs[i], sizeof bufs[i]};
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = recvmmsg(s, msgs, kBatch, MSG_DONTWAIT, nullptr);
      int64_t t = nowns();
      for (int i = 0; i < got && run >= 0; i++) tl.take(bufs[i], msgs[i].msg_len, run, res, t);
    }
    if (run >= 0 && count > 0 &&
        (tl.distinct == count || (tl.lastany != 0 && nowns() - tl.lastany > kSinkIdleNs))) {
      tl.report(res);
      run = -1;
    }
  }
}

static bool peerstart() {
  int cmd[2], res[2], sync[2];
  if (pipe2(cmd, O_CLOEXEC) < 0 || pipe2(res, O_CLOEXEC) < 0 || pipe2(sync, O_CLOEXEC) < 0) {
    g_peer.why = "pipe failed";
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(cmd[1]);
    close(res[0]);
    close(sync[0]);
    peermain(cmd[0], res[1], sync[1]);
  }
  close(cmd[0]);
  close(res[1]);
  close(sync[1]);
  g_peer.pid = pid;
  g_peer.cmd = cmd[1];
  g_peer.res = res[0];
  FILE* sf = fdopen(sync[0], "r");
  char line[256] = "";
  if (fgets(line, sizeof line, sf) == nullptr || strcmp(line, "u\n") != 0) {
    g_peer.why = std::string("peer: ") + line;
    fclose(sf);
    return false;
  }
  std::string link =
      fmt("ip link add jbA type veth peer name jbB netns %d && ip addr add %s/30 dev jbA && "
          "ip link set jbA up",
          static_cast<int>(pid), kLocalAddr);
  if (system(link.c_str()) != 0) {
    g_peer.why = "cannot make the veth pair (ip link add ... type veth)";
    fclose(sf);
    return false;
  }
  if (write(g_peer.cmd, "g", 1) != 1 || fgets(line, sizeof line, sf) == nullptr ||
      strcmp(line, "r\n") != 0) {
    g_peer.why = std::string("peer: ") + line;
    fclose(sf);
    return false;
  }
  fclose(sf);
  return true;
}

static void peerstop() {
  if (g_peer.pid <= 0) return;
  close(g_peer.cmd);
  close(g_peer.res);
  waitpid(g_peer.pid, nullptr, 0);
  g_peer.pid = -1;
}

// A line from the peer (or from another sink's fd), or "" after the deadline.
static std::string peerline(int64_t deadline, int fd = -1) {
  if (fd < 0) fd = g_peer.res;
  std::string line;
  char c;
  while (nowns() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    int left = static_cast<int>((deadline - nowns()) / 1'000'000) + 1;
    if (poll(&p, 1, left) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

// ==== The TCP collector ====================================================

constexpr int kTcpPort = 10514;  // on 127.0.0.1

// A child that accepts jotterd's connections on loopback, takes the
// octet-counted frames apart and reports as the peer does: "P\n" when the
// probe came, "D distinct doubled lastns\n" once all count have come or
// nothing has for a while; then it ends.
// The TLS sink's key and self-signed certificate, made once with the
// openssl command line in a folder of their own under dir (removed at the
// exit); "" when that failed.
static std::string g_certdir;
static std::string tlscert(const std::string& dir) {
  static std::string made;
  if (!made.empty() || !g_certdir.empty()) return made;
  std::string templ = dir + "/jotbench.cert.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return made;
  g_certdir = templ;
  atexit([] { removetree(g_certdir); });
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=jotbench -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
      g_certdir + "/sink.key -out " + g_certdir + "/sink.pem >/dev/null 2>&1";
  if (system(cmd.c_str()) == 0) made = g_certdir + "/sink";
  return made;
}

// Frames of one connection, plain or inside TLS.
struct sinkconn {
  int fd;
  SSL* ssl;  // nullptr: plain
  std::string in;
};

// Reads what one connection has now into buf: the count, 0 when it is over.
static ssize_t sinkread(sinkconn* c, char* buf, size_t len) {
  if (c->ssl == nullptr) return read(c->fd, buf, len);
  int n = SSL_read(c->ssl, buf, static_cast<int>(len));
  if (n > 0) return n;
  int e = SSL_get_error(c->ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  return 0;
}

// The collector's child: listening on loopback at kTcpPort, with a pipe
// for its reports. The parent gets the child's pid and the pipe's reading
// end in *res; the child gets 0, the listening socket in *s and the pipe's
// writing end in *rep.
static pid_t sinkfork(const char* what, int* res, int* s, int* rep) {
  *s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(*s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kTcpPort);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(*s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || listen(*s, 4) < 0)
    die("%s: %s", what, strerror(errno));
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) die("pipe");
  pid_t pid = fork();
  if (pid != 0) {
    close(*s);
    close(p[1]);
    *res = p[0];
    return pid;
  }
  close(p[0]);
  *rep = p[1];
  return 0;
}

// The plain TCP form (or TLS with cert's key and certificate when cert is
// given): it takes the octet-counted frames apart and tallies them.
static pid_t tcpsink(int run, long count, int* res, const std::string& cert = "") {
  int s, rep;
  if (pid_t pid = sinkfork("tcp sink", res, &s, &rep); pid != 0) return pid;
  SSL_CTX* ctx = nullptr;
  if (!cert.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, (cert + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (cert + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
      _exit(1);
  }
  tally tl;
  tl.reset(count);
  std::vector<pollfd> fds = {{s, POLLIN, 0}};
  std::vector<sinkconn> conns(1);
  static char buf[1 << 16];
  while (tl.distinct < count && (tl.lastany == 0 || nowns() - tl.lastany < kSinkIdleNs)) {
    if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents != 0) {
      int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC | (ctx != nullptr ? SOCK_NONBLOCK : 0));
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        SSL* ssl = nullptr;
        if (ctx != nullptr) {
          ssl = SSL_new(ctx);
          SSL_set_fd(ssl, c);
          SSL_set_accept_state(ssl);
        }
        conns.push_back({c, ssl, ""});
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      ssize_t n = sinkread(&conns[i], buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        fds[i].events = 0;
        continue;
      }
      std::string& in = conns[i].in;
      in.append(buf, static_cast<size_t>(n));
      // What the library holds decrypted already is taken now: the
      // socket may have nothing more to say.
      while (conns[i].ssl != nullptr && SSL_pending(conns[i].ssl) > 0 &&
             (n = sinkread(&conns[i], buf, sizeof buf)) > 0)
        in.append(buf, static_cast<size_t>(n));
      int64_t t = nowns();
      size_t at = 0;
      for (;;) {
        size_t sp = in.find(' ', at);
        if (sp == std::string::npos) break;
        size_t len = strtoul(in.c_str() + at, nullptr, 10);
        if (sp + 1 + len > in.size()) break;
        const char* m = in.data() + sp + 1;
        at = sp + 1 + len;
        tl.take(m, len, run, rep, t);
      }
      in.erase(0, at);
    }
  }
  tl.report(rep);
  _exit(0);
}

// The RELP form of the collector: it answers the session's open, every
// syslog command with 200 (the answers of one read in one write) and the
// close, and tallies the messages as tcpsink does.
static pid_t relpsink(int run, long count, int* res) {
  int s, rep;
  if (pid_t pid = sinkfork("relp sink", res, &s, &rep); pid != 0) return pid;
  tally tl;
  tl.reset(count);
  std::vector<pollfd> fds = {{s, POLLIN, 0}};
  std::vector<std::string> pending(1);
  static char buf[1 << 16];
  static const char kOffer[] = "200 OK\nrelp_version=0\nrelp_software=jotbench\ncommands=syslog";
  while (tl.distinct < count && (tl.lastany == 0 || nowns() - tl.lastany < kSinkIdleNs)) {
    if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents != 0) {
      int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        pending.emplace_back();
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].events = 0;
        continue;
      }
      std::string& in = pending[i];
      in.append(buf, static_cast<size_t>(n));
      int64_t t = nowns();
      std::string out;
      size_t at = 0;
      bool closing = false;
      for (;;) {  // TXNR SP COMMAND SP DATALEN [SP DATA] LF
        size_t sp1 = in.find(' ', at);
        if (sp1 == std::string::npos) break;
        size_t sp2 = in.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) break;
        size_t len = strtoul(in.c_str() + sp2 + 1, nullptr, 10);
        size_t data = in.find_first_of(" \n", sp2 + 1);
        if (data == std::string::npos) break;
        size_t end = len == 0 ? data : data + 1 + len;
        if (end >= in.size()) break;
        std::string txnr = in.substr(at, sp1 - at);
        std::string cmd = in.substr(sp1 + 1, sp2 - sp1 - 1);
        if (cmd == "syslog") {
          tl.take(in.data() + data + 1, len, run, rep, t);
          out += txnr + " rsp 6 200 OK\n";
        } else if (cmd == "open") {
          out += fmt("%s rsp %zu %s\n", txnr.c_str(), sizeof kOffer - 1, kOffer);
        } else if (cmd == "close") {
          out += txnr + " rsp 0\n0 serverclose 0\n";
          closing = true;
        }
        at = end + 1;
      }
      in.erase(0, at);
      if (!out.empty() && write(fds[i].fd, out.data(), out.size()) < 0) fds[i].events = 0;
      if (closing) fds[i].events = 0;
    }
  }
  tl.report(rep);
  _exit(0);
}

// ==== One run of one program ===============================================

struct settings {
  std::string daemon;  // the jotterd binary
  std::string floor;   // the jotfloor binary
  std::string tmp;     // where run directories go
  int rounds = 5;
  double scale = 1.0;
  bool keep = false;
  int pin = -1;  // -P: the load generator's CPU; the program gets the next allowed one
  int progcpu = -1;
  std::string attach;  // -A: a command attached to jotterd for the load, %p its pid
  int qlen = 0;        // -q: datagrams a local socket queues, set in the bench's namespace
  int qlenseen = -1;   // what that queue length is for the run
  std::vector<std::vector<std::string>> outside;  // -E: floors of a command line of their own
};

static settings g_set;
static int g_runid = 0;

// The programs of one round: jotterd, the floor, the floor with -N, and
// each outside floor (-E, by its number).
enum class Prog { DAEMON, FLOOR, NOWAIT, OUTSIDE };

struct slot {
  Prog p;
  int k;  // which outside floor
};

// The run directory's files that every program is given.
static std::string sockpath(const std::string& dir) { return dir + "/log.sock"; }
static std::string pidpath(const std::string& dir) { return dir + "/jotterd.pid"; }

// argv[0] is run with cwd dir, its output into program.out there.
static pid_t spawn(const std::vector<std::string>& args, const std::string& dir) {
  std::string out = dir + "/program.out";
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child != 0) return child;
  if (chdir(dir.c_str()) < 0) _exit(127);
  if (g_set.progcpu >= 0) {
    cpu_set_t cs;
    CPU_ZERO(&cs);
    CPU_SET(g_set.progcpu, &cs);
    sched_setaffinity(0, sizeof cs, &cs);
  }
  setenv("JOTTERD_CONSOLE", "/dev/null", 1);
  int in = open("/dev/null", O_RDONLY);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, 0);
  dup2(o, 1);
  dup2(o, 2);
  execv(argv[0], const_cast<char* const*>(argv.data()));
  _exit(127);
}

// The daemon's command line, which jotfloor takes too.
static std::vector<std::string> daemonargs(const std::string& prog, const std::string& dir,
                                           bool names, bool nowait, bool spool) {
  std::vector<std::string> args = {
      prog, "-p", sockpath(dir), "-f", dir + "/jotterd.conf", "-i", pidpath(dir), "-s", kSizeLog};
  if (names) args.push_back("-R");
  if (nowait) args.push_back("-N");
  if (spool) {
    args.push_back("-S");
    args.push_back(dir + "/spool");
  }
  return args;
}

// An outside floor's: its own words, then the socket, each output file and
// the PID file in its options.
static std::vector<std::string> outsideargs(int k, const std::string& dir,
                                            const std::vector<std::string>& outs) {
  std::vector<std::string> args = g_set.outside[static_cast<size_t>(k)];
  args.insert(args.end(), {"-u", sockpath(dir)});
  for (const std::string& o : outs) args.insert(args.end(), {"-o", o});
  args.insert(args.end(), {"-p", pidpath(dir)});
  return args;
}

// Words of a command, split at blanks.
static std::vector<std::string> words(const char* text) {
  std::vector<std::string> w;
  for (const char* p = text; *p != '\0';) {
    while (*p == ' ' || *p == '\t') p++;
    const char* q = p;
    while (*q != '\0' && *q != ' ' && *q != '\t') q++;
    if (q > p) w.emplace_back(p, q);
    p = q;
  }
  return w;
}

static void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int64_t deadline = nowns() + 2'000'000'000;
  while (nowns() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    sleepns(1'000'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The datagram of sequence number seq (text "jbench R=rrrr S=sssssssss x...").
static void filldgram(char* buf, int run, long seq, bool identical) {
  if (identical) {
    snprintf(buf, kDgramLen + 1, "<13>jbsame R=%04d same text each time ", run);
  } else {
    snprintf(buf, kDgramLen + 1, "<13>jbench R=%04d S=%09ld ", run, seq);
  }
  size_t n = strlen(buf);
  memset(buf + n, 'x', kDgramLen - n);
  buf[kDgramLen] = '\0';
}

// Renumber a datagram that filldgram made: the 9 digits after "S=".
constexpr int kSeqAt = kPrefixLen + 16;  // "jbench R=rrrr S=" precedes the digits
static void setseq(char* buf, long seq) {
  for (int i = 8; i >= 0; i--) {
    buf[kSeqAt + i] = static_cast<char>('0' + seq % 10);
    seq /= 10;
  }
}

static int connectlocal(const std::string& path, int64_t deadline) {
  sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A sender that blocks for this long means the program has stopped reading.
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0) {
    if (nowns() > deadline) {
      close(fd);
      return -1;
    }
    sleepns(20'000);
  }
  return fd;
}

static int connectudp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kSyslogPort);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) die("connect udp");
  return fd;
}

// Send count datagrams over a connected UDP socket, paced at rate per second
// when rate is not 0; batches of at most kBatch go out in one sendmmsg.
static void sendudp(int fd, int run, long count, long rate) {
  static char bufs[kBatch][kDgramLen + 1];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  for (int i = 0; i < kBatch; i++) filldgram(bufs[i], run, 0, false);
  int64_t t0 = nowns();
  long sent = 0;
  while (sent < count) {
    long due = count;
    if (rate != 0) {
      due = static_cast<long>(static_cast<double>(nowns() - t0) * static_cast<double>(rate) / 1e9) +
            1;
      if (due > count) due = count;
      if (due <= sent) continue;  // spin until the next one is due
    }
    int batch = static_cast<int>(std::min<long>(due - sent, kBatch));
    for (int i = 0; i < batch; i++) {
      setseq(bufs[i], sent + i);
      iovs[i] = {bufs[i], kDgramLen};
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int done = 0;
    while (done < batch) {
      int n = sendmmsg(fd, msgs + done, static_cast<unsigned>(batch - done), 0);
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        die("sendmmsg: %s", strerror(errno));
      }
      done += n;
    }
    sent += batch;
  }
}

// Sequence numbers of run in one output file, from byte offset from on.
static void countfile(const std::string& path, int64_t from, int run, std::vector<uint8_t>& seen,
                      long* others) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  fstat(fd, &st);
  size_t size = static_cast<size_t>(st.st_size);
  if (size <= static_cast<size_t>(from)) {
    close(fd);
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  const char* p = static_cast<const char*>(map) + from;
  const char* end = static_cast<const char*>(map) + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    long seq = parseseq(p, static_cast<size_t>(nl - p), "jbench R=", run);
    if (seq >= 0 && static_cast<size_t>(seq) < seen.size()) {
      if (seen[static_cast<size_t>(seq)] < 255) seen[static_cast<size_t>(seq)]++;
    } else if (memmem(p, static_cast<size_t>(nl - p), "jotterd: ", 9) == nullptr) {
      ++*others;  // the daemon's own notices (its exit) are no strangers
    }
    p = nl + 1;
  }
  munmap(map, size);
}

// Messages that a file accounts for in the identical-message case: each copy
// of the text, plus the count of every repeat notice.
static long countsame(const std::string& text, int run, bool* marker) {
  std::string same = fmt("jbsame R=%04d", run), end = fmt("jbend R=%04d", run);
  long n = 0;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(p, nl - p);
    long k;
    if (line.find(same) != std::string::npos) {
      n++;
    } else if (line.find(end) != std::string::npos) {
      *marker = true;
    } else if (line.size() > 20 &&
               sscanf(line.c_str() + 20, "last message repeated %ld times", &k) == 1) {
      n += k;
    }
    p = nl + 1;
  }
  return n;
}

// The bytes of the last whole record of a spool ("LEN SP MSG" and a line
// feed), or 0 when the end holds none.
static long lastrecordlen(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  fstat(fd, &st);
  char buf[4096];
  off_t at =
      st.st_size > static_cast<off_t>(sizeof buf) ? st.st_size - static_cast<off_t>(sizeof buf) : 0;
  ssize_t n = pread(fd, buf, sizeof buf, at);
  close(fd);
  if (n < 2 || buf[n - 1] != '\n') return 0;
  std::string tail(buf, static_cast<size_t>(n) - 1);
  size_t start = tail.rfind('\n');
  if (start == std::string::npos) return 0;
  long len = strtol(tail.c_str() + start + 1, nullptr, 10);
  return len > 0 ? static_cast<long>(tail.size() - start) : 0;
}

static bool tailhas(const std::string& path, const std::string& what) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  fstat(fd, &st);
  char buf[512];
  off_t at =
      st.st_size > static_cast<off_t>(sizeof buf) ? st.st_size - static_cast<off_t>(sizeof buf) : 0;
  ssize_t n = pread(fd, buf, sizeof buf, at);
  close(fd);
  return n > 0 && memmem(buf, static_cast<size_t>(n), what.data(), what.size()) != nullptr;
}

static runresult runonce(const benchcase& c, slot which) {
  runresult r;
  bool isdaemon = which.p == Prog::DAEMON;
  const std::string& prog = isdaemon ? g_set.daemon : g_set.floor;
  std::string whoname = isdaemon                  ? "jotterd"
                        : which.p == Prog::FLOOR  ? "jotfloor"
                        : which.p == Prog::NOWAIT ? "jotfloor-N"
                                                  : fmt("outside%d", which.k + 1);
  const char* who = whoname.c_str();
  int run = ++g_runid;
  long count = std::max(1000L, static_cast<long>(static_cast<double>(c.count) * g_set.scale));

  char templ[4096];
  snprintf(templ, sizeof templ, "%s/jotbench.%s.XXXXXX", g_set.tmp.c_str(), c.name);
  if (mkdtemp(templ) == nullptr) die("mkdtemp %s: %s", templ, strerror(errno));
  std::string dir = templ;

  std::vector<std::string> outs;
  std::string conf = "# jotbench " + std::string(c.name) + "\n";
  bool tcp = istcp(c) && isdaemon && !away(c);
  int tcpres = -1;
  pid_t sink = -1;
  if (c.forward) {
    conf += fmt("*.*\t@%s\n", kPeerAddr);
  } else if (tcp && isrelp(c)) {
    conf += fmt("*.*\t@@relp://127.0.0.1:%d\n", kTcpPort);
    sink = relpsink(run, count, &tcpres);
  } else if (tcp && istls(c)) {
    std::string cert = tlscert(g_set.tmp);
    if (cert.empty())
      die("tls sink: openssl could not make a certificate in %s", g_set.tmp.c_str());
    conf += fmt("*.*\t@@tls://127.0.0.1:%d ca=%s.pem\n", kTcpPort, cert.c_str());
    sink = tcpsink(run, count, &tcpres, cert);
  } else if (tcp) {
    conf += fmt("*.*\t@@127.0.0.1:%d\n", kTcpPort);
    sink = tcpsink(run, count, &tcpres);
  } else if (away(c) && isdaemon) {
    // Nothing listens there: every entry goes to the spool, the output.
    conf += fmt("*.*\t@@127.0.0.1:%d\n", kTcpPort);
    outs.push_back(fmt("%s/spool/127.0.0.1:%d.spool", dir.c_str(), kTcpPort));
  } else {
    for (int i = 0; i < c.files; i++) {
      outs.push_back(fmt("%s/out%d.log", dir.c_str(), i));
      conf += "*.*\t" + outs.back() + "\n";
    }
  }
  writefile(dir + "/jotterd.conf", conf);
  if (c.forward) dprintf(g_peer.cmd, "R %d %ld\n", run, count);

  // Start-up: from exec until the probe datagram's entry is out.
  int64_t t0 = nowns();
  pid_t pid =
      spawn(which.p == Prog::OUTSIDE ? outsideargs(which.k, dir, outs)
                                     : daemonargs(prog, dir, c.floornames && !isdaemon,
                                                  which.p == Prog::NOWAIT, spools(c) && isdaemon),
            dir);
  int64_t deadline = t0 + 5'000'000'000;
  int lfd = connectlocal(sockpath(dir), deadline);
  bool ready = false;
  std::string probe = fmt("jbprobe R=%04d", run);
  if (lfd >= 0) {
    std::string dg = "<13>" + probe;
    if (send(lfd, dg.data(), dg.size(), 0) == static_cast<ssize_t>(dg.size())) {
      if (c.forward || tcp) {
        ready = peerline(deadline, tcpres) == "P";
      } else {
        while (!ready && nowns() < deadline) {
          if (tailhas(outs.back(), probe))
            ready = true;
          else
            sleepns(20'000);
        }
      }
    }
  }
  int64_t tready = nowns();
  if (!ready) {
    note("  %s did not get ready: see %s/program.out\n", who, dir.c_str());
    if (lfd >= 0) close(lfd);
    stop(pid);
    if (sink > 0) stop(sink);
    if (tcpres >= 0) close(tcpres);
    g_set.keep = true;
    return r;
  }
  r.startms = static_cast<double>(tready - t0) / 1e6;
  std::vector<int64_t> base;
  for (const std::string& o : outs) base.push_back(sizeof_file(o));

  // A tracer or profiler attached for the load only (-A), jotterd alone.
  pid_t tracer = -1;
  if (isdaemon && !g_set.attach.empty()) {
    std::string cmd = g_set.attach;
    for (size_t at; (at = cmd.find("%p")) != std::string::npos;)
      cmd.replace(at, 2, std::to_string(pid));
    tracer = fork();
    if (tracer == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    sleepns(500'000'000);  // time to attach
  }

  // The load.
  int64_t cpu0 = cputime(pid);
  int64_t tfirst = nowns();
  bool sendok = true;
  if (c.input == Input::LOCAL) {
    char dg[kDgramLen + 1];
    filldgram(dg, run, 0, c.identical);
    for (long i = 0; i < count && sendok; i++) {
      if (!c.identical) setseq(dg, i);
      if (send(lfd, dg, kDgramLen, 0) != kDgramLen) sendok = false;
    }
    if (c.identical && sendok) {
      std::string endm = fmt("<13>jbend R=%04d", run);
      if (send(lfd, endm.data(), endm.size(), 0) != static_cast<ssize_t>(endm.size()))
        sendok = false;
    }
  } else {
    int ufd = connectudp();
    sendudp(ufd, run, count, c.rate);
    close(ufd);
  }
  if (!sendok) note("  %s: a send failed or blocked for 5 s: %s\n", who, strerror(errno));
  int64_t tsent = nowns();

  // Wait for the last entry.
  int64_t tlast = tsent;
  int64_t limit = tsent + 10'000'000'000 + count * 20'000L;
  if (c.forward || tcp) {
    std::string d = peerline(limit, tcpres);
    long distinct = 0, doubled = 0;
    long long lastns = 0;
    if (sscanf(d.c_str(), "D %ld %ld %lld", &distinct, &doubled, &lastns) == 3) {
      r.received = distinct;
      r.lost = count - distinct;
      r.doubled = doubled;
      tlast = lastns > 0 ? lastns : tsent;
      r.ok = true;
    } else {
      r.lost = count;  // the peer never answered
    }
  } else if (c.identical) {
    std::string endtext = fmt("jbend R=%04d", run);
    while (nowns() < limit && !tailhas(outs.back(), endtext)) sleepns(kPollNs);
    tlast = nowns();
  } else if (away(c) && isdaemon) {
    // A spool's records are all of one length in a run: what the whole
    // load makes is known once the first is there.
    int64_t want = -1;
    int64_t have = sizeof_file(outs.back()), lastgrowth = nowns();
    while ((want < 0 || have < want) && nowns() < limit && nowns() - lastgrowth < kIdleNs) {
      sleepns(kPollNs);
      int64_t h = sizeof_file(outs.back());
      if (h != have) {
        have = h;
        lastgrowth = nowns();
      }
      long len = want < 0 && have > base.back() ? lastrecordlen(outs.back()) : 0;
      if (len > 0) want = base.back() + static_cast<int64_t>(count) * len;
    }
    tlast = lastgrowth;
  } else {
    int64_t want = base.back() + static_cast<int64_t>(count) * kLineLen;
    int64_t have = sizeof_file(outs.back()), lastgrowth = nowns();
    while (have < want && nowns() < limit && nowns() - lastgrowth < kIdleNs) {
      sleepns(kPollNs);
      int64_t h = sizeof_file(outs.back());
      if (h != have) {
        have = h;
        lastgrowth = nowns();
      }
    }
    tlast = lastgrowth;
  }
  int64_t cpu1 = cputime(pid);
  r.hwm = peakrss(pid);
  if (tracer > 0) {
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
  }
  if (lfd >= 0) close(lfd);
  stop(pid);
  if (sink > 0) {
    waitpid(sink, nullptr, 0);
    close(tcpres);
  }

  // What arrived.
  if (c.identical) {
    bool marker = false;
    std::string text = readfile(outs.back()).substr(static_cast<size_t>(base.back()));
    long got = countsame(text, run, &marker);
    r.received = std::min(got, count);
    r.lost = count - r.received;
    r.doubled = got > count ? got - count : 0;
    if (!marker) r.lost++;
    r.ok = marker;
  } else if (!c.forward && !tcp) {
    long others = 0;
    for (size_t i = 0; i < outs.size(); i++) {
      std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
      countfile(outs[i], base[i], run, seen, &others);
      for (uint8_t s : seen) {
        if (s == 0) r.lost++;
        if (s > 1) r.doubled += s - 1;
      }
    }
    r.received = count * static_cast<long>(outs.size()) - r.lost;
    if (others != 0 && g_verbose) note("  %s: %ld other lines in the output\n", who, others);
    r.ok = true;
  }
  // Messages delivered: a lost entry of one of several files counts as a part.
  double msgs =
      c.identical ? static_cast<double>(count + 1)
                  : static_cast<double>(count) - static_cast<double>(r.lost) / std::max(1, c.files);
  double secs = static_cast<double>(tlast - tfirst) / 1e9;
  r.rate = secs > 0 ? msgs / secs : 0;
  // CPU per 100,000 messages taken in: lost ones cost the program nothing.
  r.cpums = static_cast<double>(cpu1 - cpu0) / 1e6 * 100'000.0 / std::max(1.0, msgs);
  if (g_verbose)
    note(
        "  %-8s %9.0f msg/s  lost %ld  doubled %ld  cpu %.1f ms/100k  hwm %ld KiB  start %.2f ms\n",
        who, r.rate, r.lost, r.doubled, r.cpums, r.hwm, r.startms);
  if (!g_set.keep) removetree(dir);
  return r;
}

// ==== The table ============================================================

struct caseresult {
  const benchcase* c;
  std::vector<runresult> d, f;            // jotterd's and the floor's, round by round
  std::vector<runresult> n;               // the -N floor's, when the case runs it
  std::vector<std::vector<runresult>> o;  // each outside floor's, where the -N floor runs
  bool skipped = false;
  std::string why;
};

static double med(const std::vector<runresult>& v, double runresult::*m) {
  std::vector<double> x;
  for (const runresult& r : v) x.push_back(r.*m);
  return median(x);
}

// The median of the rounds' ratios of a to b.
static double medratio(const std::vector<runresult>& a, const std::vector<runresult>& b,
                       double runresult::*m) {
  std::vector<double> x;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if ((b[i].*m) > 0) x.push_back((a[i].*m) / (b[i].*m));
  return median(x);
}

static double medratio(const caseresult& cr, double runresult::*m) {
  return medratio(cr.d, cr.f, m);
}

static long worst(const std::vector<runresult>& v, long runresult::*m) {
  long w = 0;
  for (const runresult& r : v) w = std::max(w, r.*m);
  return w;
}

static long maxhwm(const std::vector<runresult>& v) {
  long w = 0;
  for (const runresult& r : v) w = std::max(w, r.hwm);
  return w;
}

static void printtable(const std::vector<caseresult>& all) {
  printf(
      "\njotterd against the floor (jotfloor), %d interleaved rounds, medians; "
      "lost/doubled: worst round\n"
      "a local socket queues %d datagrams (net.unix.max_dgram_qlen in the bench's namespace)\n\n",
      g_set.rounds, g_set.qlenseen);
  printf("%-32s %8s | %9s %9s %5s | %11s %11s | %7s %7s %5s | %6s %6s | %6s %6s\n", "case", "msgs",
         "jotterd/s", "floor/s", "ratio", "lost d/f", "doubled d/f", "cpu ms", "floor", "ratio",
         "hwmKiB", "floor", "startms", "floor");
  printf("%s\n", std::string(160, '-').c_str());
  for (const caseresult& cr : all) {
    long count = std::max(1000L, static_cast<long>(static_cast<double>(cr.c->count) * g_set.scale));
    if (cr.skipped) {
      printf("%-32s %8ld | skipped: %s\n", cr.c->label, count, cr.why.c_str());
      continue;
    }
    std::string lost = fmt("%ld/%ld", worst(cr.d, &runresult::lost), worst(cr.f, &runresult::lost));
    std::string dbl =
        fmt("%ld/%ld", worst(cr.d, &runresult::doubled), worst(cr.f, &runresult::doubled));
    printf(
        "%-32s %8ld | %9.0f %9.0f %5.2f | %11s %11s | %7.1f %7.1f %5.2f | %6ld %6ld | %6.2f "
        "%6.2f\n",
        cr.c->label, count, med(cr.d, &runresult::rate), med(cr.f, &runresult::rate),
        medratio(cr, &runresult::rate), lost.c_str(), dbl.c_str(), med(cr.d, &runresult::cpums),
        med(cr.f, &runresult::cpums), medratio(cr, &runresult::cpums), maxhwm(cr.d), maxhwm(cr.f),
        med(cr.d, &runresult::startms), med(cr.f, &runresult::startms));
  }
  printf(
      "\ncpu ms: the program's CPU time per 100,000 messages delivered; hwmKiB: peak resident "
      "memory "
      "(VmHWM);\nstartms: exec to the first entry of a probe datagram on disk (or at the peer).\n");

  bool anynowait = false;
  for (const caseresult& cr : all) anynowait = anynowait || !cr.n.empty();
  if (anynowait) {
    printf(
        "\nagainst the floor that waits only when both sockets are empty (jotfloor -N); "
        "-N/select: that floor's rate over the select floor's\n\n");
    printf("%-32s | %9s %9s %5s | %7s %7s %5s | %9s\n", "case", "jotterd/s", "-N/s", "ratio",
           "cpu ms", "-N", "ratio", "-N/select");
    printf("%s\n", std::string(100, '-').c_str());
    for (const caseresult& cr : all) {
      if (cr.n.empty()) continue;
      printf("%-32s | %9.0f %9.0f %5.2f | %7.1f %7.1f %5.2f | %9.2f\n", cr.c->label,
             med(cr.d, &runresult::rate), med(cr.n, &runresult::rate),
             medratio(cr.d, cr.n, &runresult::rate), med(cr.d, &runresult::cpums),
             med(cr.n, &runresult::cpums), medratio(cr.d, cr.n, &runresult::cpums),
             medratio(cr.n, cr.f, &runresult::rate));
    }
  }

  bool anyoutside = false;
  for (const caseresult& cr : all) anyoutside = anyoutside || !cr.o.empty();
  if (anyoutside) {
    printf(
        "\nagainst the outside floors (-E), in the same rounds; -N/floor: jotfloor -N's rate over "
        "that floor's\n");
    for (size_t k = 0; k < g_set.outside.size(); k++) {
      std::string cmd;
      for (const std::string& w : g_set.outside[k]) cmd += " " + w;
      printf("  floor %zu:%s\n", k + 1, cmd.c_str());
    }
    printf("\n%-32s %5s | %9s %9s %5s | %7s %7s %5s | %6s | %8s\n", "case", "floor", "jotterd/s",
           "floor/s", "ratio", "cpu ms", "floor", "ratio", "hwmKiB", "-N/floor");
    printf("%s\n", std::string(100, '-').c_str());
    for (const caseresult& cr : all) {
      for (size_t k = 0; k < cr.o.size(); k++) {
        const std::vector<runresult>& o = cr.o[k];
        printf("%-32s %5zu | %9.0f %9.0f %5.2f | %7.1f %7.1f %5.2f | %6ld | %8.2f\n", cr.c->label,
               k + 1, med(cr.d, &runresult::rate), med(o, &runresult::rate),
               medratio(cr.d, o, &runresult::rate), med(cr.d, &runresult::cpums),
               med(o, &runresult::cpums), medratio(cr.d, o, &runresult::cpums), maxhwm(o),
               medratio(cr.n, o, &runresult::rate));
      }
    }
  }

  printf("\nTargets\n");
  auto find = [&](const char* name) -> const caseresult* {
    for (const caseresult& cr : all)
      if (strcmp(cr.c->name, name) == 0 && !cr.skipped && !cr.d.empty()) return &cr;
    return nullptr;
  };
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  if (const caseresult* cr = find("local1")) {
    // Reading without a wait while datagrams are queued: at the floor that
    // does so, and well above the one that waits before every datagram.
    if (!cr->n.empty()) {
      double n = medratio(cr->d, cr->n, &runresult::rate);
      printf("  %-52s %6.2f  (>= 0.95)  %s\n", "local socket -> 1 file, rate / -N floor", n,
             verdict(n >= 0.95));
    }
    // Any sound floor of the same design, however it was written.
    for (size_t k = 0; k < cr->o.size(); k++) {
      double o = medratio(cr->d, cr->o[k], &runresult::rate);
      std::string what = fmt("local socket -> 1 file, rate / outside floor %zu", k + 1);
      printf("  %-52s %6.2f  (>= 0.95)  %s\n", what.c_str(), o, verdict(o >= 0.95));
    }
    double r = medratio(*cr, &runresult::rate);
    printf("  %-52s %6.2f  (>= 1.30)  %s\n", "local socket -> 1 file, rate / select floor", r,
           verdict(r >= 1.30));
    double cpu = medratio(*cr, &runresult::cpums);
    printf("  %-52s %6.2f  (<= 1.10)  %s\n", "local socket -> 1 file, CPU / select floor", cpu,
           verdict(cpu <= 1.10));
    long h = maxhwm(cr->d);
    printf("  %-52s %6ld  (<= 2048)  %s\n", "local socket -> 1 file, peak resident KiB", h,
           verdict(h <= 2048));
    double s = med(cr->d, &runresult::startms);
    printf("  %-52s %6.2f  (< 10)     %s\n", "start-up to ready, ms (1-line configuration)", s,
           verdict(s < 10));
  }
  if (const caseresult* cr = find("tcp")) {
    const caseresult* file = find("local1");
    double r = file == nullptr ? medratio(*cr, &runresult::rate)
                               : med(cr->d, &runresult::rate) / med(file->d, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.90)  %s\n", "local socket -> TCP collector, rate / -> 1 file", r,
           verdict(r >= 0.90));
  }
  // With a spool the collector that keeps up costs what it costs without
  // one; one that is away costs a write to the spool per entry, as a file.
  const caseresult* tcpcase = find("tcp");
  if (const caseresult* cr = find("tcpS"); cr != nullptr && tcpcase != nullptr) {
    double r = med(cr->d, &runresult::rate) / med(tcpcase->d, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.95)  %s\n", "local -> TCP collector, -S, rate / without -S", r,
           verdict(r >= 0.95));
  }
  if (const caseresult* cr = find("tcpaway")) {
    const caseresult* file = find("local1");
    double r = file == nullptr ? medratio(*cr, &runresult::rate)
                               : med(cr->d, &runresult::rate) / med(file->d, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.90)  %s\n", "local -> collector away, -S, rate / -> 1 file", r,
           verdict(r >= 0.90));
  }
  // An answer for every entry, in a window, against the kernel's acknowledgments.
  if (const caseresult* cr = find("relp"); cr != nullptr && tcpcase != nullptr) {
    double r = med(cr->d, &runresult::rate) / med(tcpcase->d, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.80)  %s\n", "local socket -> RELP collector, rate / TCP collector",
           r, verdict(r >= 0.80));
  }
  // Every entry encrypted, its records' acknowledgments told apart.
  if (const caseresult* cr = find("tls"); cr != nullptr && tcpcase != nullptr) {
    double r = med(cr->d, &runresult::rate) / med(tcpcase->d, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.80)  %s\n", "local socket -> TLS collector, rate / TCP collector",
           r, verdict(r >= 0.80));
  }
  if (const caseresult* cr = find("local10")) {
    double r = medratio(*cr, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.95)  %s\n", "local socket -> 10 files, rate / select floor", r,
           verdict(r >= 0.95));
  }
  // The sender (named in the hosts file) is looked up once and its name kept,
  // so UDP intake is held against the floor that names nobody.
  if (const caseresult* cr = find("udp100kR")) {
    double r = medratio(*cr, &runresult::rate);
    printf("  %-52s %6.2f  (>= 0.95)  %s\n", "UDP paced 100k/s, rate / floor naming nobody", r,
           verdict(r >= 0.95));
    long ld = worst(cr->d, &runresult::lost), lf = worst(cr->f, &runresult::lost);
    std::string bound = fmt("(<= %ld)", lf);
    printf("  %-52s %6ld  %-9s %s\n", "UDP paced 100k/s, lost (worst round; floor's)", ld,
           bound.c_str(), verdict(ld <= lf));
  }
}

// ==== Main =================================================================

// The queue of a local datagram socket is a setting of the network
// namespace, read when the socket is made: a sender that finds it full
// blocks until the reader takes one. Set here (when asked) before any
// program runs, in the bench's own namespace; the queue length the run has
// is returned.
static int localqueue(int want) {
  const char* knob = "/proc/sys/net/unix/max_dgram_qlen";
  if (want > 0 && writefile(knob, std::to_string(want) + "\n") < 0)
    die("cannot set %s to %d: %s", knob, want, strerror(errno));
  std::string have = readfile(knob);
  return have.empty() ? -1 : atoi(have.c_str());
}

static int usage() {
  fputs(
      "usage: jotbench -D jotterd -F jotfloor [-r rounds] [-x scale] [-c case,...] [-t tmpdir] "
      "[-q queue] [-k] [-v] [-A 'tracer ... %p'] [-E 'floor -m mode' ...]\ncases:",
      stderr);
  for (const benchcase& c : kCases) fprintf(stderr, " %s", c.name);
  fputc('\n', stderr);
  return 100;
}

int main(int argc, char** argv) {
  std::string only;
  const char* t = getenv("TMPDIR");
  g_set.tmp = t != nullptr && t[0] != '\0' ? t : "/tmp";
  int opt;
  while ((opt = getopt(argc, argv, "A:D:E:F:P:q:r:x:c:t:kv")) != -1) {
    switch (opt) {
      case 'A': g_set.attach = optarg; break;
      case 'D': g_set.daemon = optarg; break;
      case 'E':
        g_set.outside.push_back(words(optarg));
        if (g_set.outside.back().empty()) return usage();
        break;
      case 'P': g_set.pin = atoi(optarg); break;
      case 'F': g_set.floor = optarg; break;
      case 'q': g_set.qlen = atoi(optarg); break;
      case 'r': g_set.rounds = std::max(1, atoi(optarg)); break;
      case 'x': g_set.scale = atof(optarg); break;
      case 'c': only = std::string(",") + optarg + ","; break;
      case 't': g_set.tmp = optarg; break;
      case 'k': g_set.keep = true; break;
      case 'v': g_verbose = true; break;
      default: return usage();
    }
  }
  if (g_set.daemon.empty() || g_set.floor.empty() || optind != argc || g_set.scale <= 0)
    return usage();
  if (netns("self") == netns("1"))
    die("not in a private network namespace: run it through bench/run.sh");
  if (g_set.pin >= 0) {
    // The generator on one CPU, the program under test on the next allowed one.
    cpu_set_t cs;
    sched_getaffinity(0, sizeof cs, &cs);
    for (int c = g_set.pin + 1; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &cs)) {
        g_set.progcpu = c;
        break;
      }
    if (!CPU_ISSET(g_set.pin, &cs) || g_set.progcpu < 0)
      die("cannot pin to CPU %d and another", g_set.pin);
    CPU_ZERO(&cs);
    CPU_SET(g_set.pin, &cs);
    sched_setaffinity(0, sizeof cs, &cs);
  }
  bringuplo();
  g_set.qlenseen = localqueue(g_set.qlen);
  sethostname("jotbench", 8);
  signal(SIGPIPE, SIG_IGN);

  std::vector<caseresult> all;
  for (const benchcase& c : kCases) {
    caseresult cr;
    cr.c = &c;
    if (!only.empty() && only.find(std::string(",") + c.name + ",") == std::string::npos) continue;
    if (c.forward && g_peer.pid < 0 && g_peer.why.empty() && !peerstart()) {
      if (g_peer.pid > 0) peerstop();
    }
    if (c.forward && g_peer.pid < 0) {
      cr.skipped = true;
      cr.why = g_peer.why;
      all.push_back(cr);
      continue;
    }
    note("%s:\n", c.label);
    for (int i = 0; i < g_set.rounds; i++) {
      note(" round %d\n", i + 1);
      // Which of the pair goes first alternates, so that neither always
      // meets what the other left behind (writeback, a warm cache).
      // With three, the order also turns a step every two rounds: in six
      // rounds each program runs twice in each place.
      // Outside floors join the three, and the turn goes through them all.
      std::vector<slot> order = {{Prog::DAEMON, 0}, {Prog::FLOOR, 0}};
      if (c.nowait) {
        order.push_back({Prog::NOWAIT, 0});
        for (size_t k = 0; k < g_set.outside.size(); k++)
          order.push_back({Prog::OUTSIDE, static_cast<int>(k)});
        std::rotate(order.begin(), order.begin() + static_cast<long>((i / 2) % order.size()),
                    order.end());
        cr.o.resize(g_set.outside.size());
      }
      if (i % 2 == 1) std::reverse(order.begin(), order.end());
      for (slot s : order) {
        runresult r = runonce(c, s);
        (s.p == Prog::DAEMON   ? cr.d
         : s.p == Prog::FLOOR  ? cr.f
         : s.p == Prog::NOWAIT ? cr.n
                               : cr.o[static_cast<size_t>(s.k)])
            .push_back(r);
      }
    }
    bool failed = false;
    for (const runresult& r : cr.d) failed = failed || !r.ok;
    if (failed) note("  (a jotterd run of this case failed; its figures are not to be trusted)\n");
    all.push_back(cr);
  }
  peerstop();
  printtable(all);
  return 0;
}
