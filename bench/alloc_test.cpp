// alloc_test.cpp -- the daemon's hot path allocates nothing: datagrams are
#include "collector/collector.h"
// received, split, routed and written (files, repeats, rotation, forwarding)
// while a replacement of the C library's allocator counts every allocation.
// A stand-in for clock_gettime counts the reads of the microsecond clock,
// which entries to files do not need; stand-ins for the calls that write
// and read a file count those made on a collector's spool, which a
// collector that keeps up never meets.
//
// The counting allocator is the whole malloc family defined here, forwarding
// to glibc's own entry points; operator new of libstdc++ goes through malloc,
// so C++ allocations are counted too. Its own binary, so that no other test
// shares the replacement.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "jotterd.h"
#include "platform.h"

// ==== The counting allocator ================================================

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);
}

static std::atomic<bool> g_counting {false};
static std::atomic<long> g_allocs {0};
// Allocations inside the resolver (in whichever thread calls it) are the
// platform's, counted apart, and so are those of a test's collector thread.
static thread_local bool t_resolving = false;
static std::atomic<long> g_resolverallocs {0};
// Allocations that OpenSSL makes for the daemon, also apart: those called
// from libcrypto's code (OpenSSL's own allocator calls malloc there), once
// its range is known (librange).
static std::atomic<uintptr_t> g_liblo {0};
static std::atomic<uintptr_t> g_libhi {0};
static std::atomic<long> g_liballocs {0};

static void counted(void* caller) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  auto at = reinterpret_cast<uintptr_t>(caller);
  if (t_resolving)
    g_resolverallocs.fetch_add(1, std::memory_order_relaxed);
  else if (at >= g_liblo.load(std::memory_order_relaxed) &&
           at < g_libhi.load(std::memory_order_relaxed))
    g_liballocs.fetch_add(1, std::memory_order_relaxed);
  else
    g_allocs.fetch_add(1, std::memory_order_relaxed);
}
#define counted() counted(__builtin_return_address(0))

extern "C" {
void* malloc(size_t size) noexcept {
  counted();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  counted();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  counted();
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
void* memalign(size_t align, size_t size) noexcept {
  counted();
  return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) noexcept {
  counted();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size) noexcept {
  counted();
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) noexcept {
  counted();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) noexcept {
  counted();
  return __libc_pvalloc(size);
}
}

// The reverse lookup of a datagram's sender belongs to the platform's
// resolver, not to the daemon: this stand-in forwards to the C library's,
// counts the lookups made while counting, and keeps the resolver's
// allocations apart from the daemon's.
static std::atomic<long> g_lookups {0};

extern "C" int gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* ret, char* buf,
                               size_t buflen, hostent** result, int* herr) {
  using lookup = int (*)(const void*, socklen_t, int, hostent*, char*, size_t, hostent**, int*);
  static lookup real = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "gethostbyaddr_r"));
  if (g_counting.load()) g_lookups.fetch_add(1);
  t_resolving = true;
  int r = real(addr, len, type, ret, buf, buflen, result, herr);
  t_resolving = false;
  return r;
}

// Reads of the wall clock to the microsecond (CLOCK_REALTIME); the stand-in
// forwards every call to the C library's.
static std::atomic<long> g_realtimereads {0};

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  using gettime = int (*)(clockid_t, timespec*);
  static gettime real = nullptr;
  if (real == nullptr) {
    bool counting = g_counting.exchange(false);  // the lookup's own allocations are not counted
    real = reinterpret_cast<gettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    g_counting.store(counting);
  }
  if (id == CLOCK_REALTIME && g_counting.load(std::memory_order_relaxed))
    g_realtimereads.fetch_add(1, std::memory_order_relaxed);
  return real(id, ts);
}

// Writes into connections (sendmsg, which collectors' links use); the
// stand-in forwards every call to the C library's.
static std::atomic<long> g_sendmsgs {0};

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using sendfn = ssize_t (*)(int, const msghdr*, int);
  static sendfn real = nullptr;
  if (real == nullptr) {
    bool counting = g_counting.exchange(false);
    real = reinterpret_cast<sendfn>(dlsym(RTLD_NEXT, "sendmsg"));
    g_counting.store(counting);
  }
  if (g_counting.load(std::memory_order_relaxed))
    g_sendmsgs.fetch_add(1, std::memory_order_relaxed);
  return real(fd, msg, flags);
}

// Calls that write or read the file open on g_spoolfd (a collector's
// spool); the stand-ins forward every call to the C library's.
static std::atomic<int> g_spoolfd {-1};
static std::atomic<long> g_spoolcalls {0};

static void spoolcall(int fd) {
  if (fd >= 0 && fd == g_spoolfd.load(std::memory_order_relaxed) &&
      g_counting.load(std::memory_order_relaxed))
    g_spoolcalls.fetch_add(1, std::memory_order_relaxed);
}

template <typename F>
static F realcall(F* slot, const char* name) {
  if (*slot == nullptr) {
    bool counting = g_counting.exchange(false);  // the lookup's own allocations are not counted
    *slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    g_counting.store(counting);
  }
  return *slot;
}

extern "C" ssize_t writev(int fd, const iovec* iov, int n) {
  static ssize_t (*real)(int, const iovec*, int) = nullptr;
  spoolcall(fd);
  return realcall(&real, "writev")(fd, iov, n);
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static ssize_t (*real)(int, const void*, size_t, off_t) = nullptr;
  spoolcall(fd);
  return realcall(&real, "pwrite")(fd, buf, n, at);
}
extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  static ssize_t (*real)(int, void*, size_t, off_t) = nullptr;
  spoolcall(fd);
  return realcall(&real, "pread")(fd, buf, n, at);
}
extern "C" int ftruncate(int fd, off_t size) noexcept {
  static int (*real)(int, off_t) = nullptr;
  spoolcall(fd);
  return realcall(&real, "ftruncate")(fd, size);
}

// Allocations made by body while it runs.
template <typename F>
static long allocsduring(F body) {
  g_allocs.store(0);
  g_realtimereads.store(0);
  g_spoolcalls.store(0);
  g_sendmsgs.store(0);
  g_lookups.store(0);
  g_resolverallocs.store(0);
  g_counting.store(true);
  body();
  g_counting.store(false);
  return g_allocs.load();
}

// ==== Fixture ===============================================================

constexpr int kWarmup = 50;      // first-use allocations (time zone, stdio) are not the hot path
constexpr int kMessages = 3000;  // messages in the counted stretch

class HotPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && t[0] != '\0' ? t : "/tmp") + "/alloctest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
    dir = buf.data();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << strerror(errno);
    unixsock = pair[1];
    inetsock = -1;
    inetinuse = 0;
    snprintf(localhost, sizeof localhost, "%s", "benchhost");
    size_log = 1 << 30;
    num_logs = 2;
    mark_interval = kDefaultMark;
    debug = 0;
    g_fixedclock = 0;  // the real clock: the stamp changes under way, as in service
    destlist = nullptr;
    configured = 1;
  }

  void TearDown() override {
    for (logdest* d = destlist; d != nullptr;) {
      logdest* next = d->next;
      if (d->kind == Kind::FILE || d->kind == Kind::TTY) close(d->fd);
      free(d->out);
      free(d);
      d = next;
    }
    destlist = nullptr;
    configured = 0;
    spool_dir = nullptr;
    g_spoolfd.store(-1);
    unixsock = -1;
    if (inetsock >= 0) close(inetsock);
    inetsock = -1;
    for (int fd : {pair[0], pair[1], peer, sender})
      if (fd >= 0) close(fd);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  logdest* append() {
    auto* d = static_cast<logdest*>(calloc(1, sizeof(logdest)));
    logdest** tail = &destlist;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = d;
    return d;
  }

  // A FILE destination that takes every facility and level.
  std::string addfile(const char* name) {
    std::string path = dir + "/" + name;
    logdest* d = append();
    snprintf(d->path, sizeof d->path, "%s", path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    d->fd = static_cast<int16_t>(fd);
    d->kind = Kind::FILE;
    memset(d->levelmask, 0xff, sizeof d->levelmask);
    return path;
  }

  static int udpsocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << strerror(errno);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
  }

  static sockaddr_in addressof(int fd) {
    sockaddr_in sin {};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return sin;
  }

  // One datagram in through the local socket, served by one pass of the loop.
  void feed(const std::string& dgram) {
    ASSERT_EQ(send(pair[0], dgram.data(), dgram.size(), 0), static_cast<ssize_t>(dgram.size()));
    serveonce();
  }

  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[2048];
    while (fgets(buf, sizeof buf, f) != nullptr) out.emplace_back(buf);
    fclose(f);
    return out;
  }

  static long count(const std::vector<std::string>& ls, const std::string& what) {
    long n = 0;
    for (const std::string& l : ls) n += l.find(what) != std::string::npos;
    return n;
  }

  // Passes of the loop until done holds: a datagram whose sender is not
  // named yet waits aside for the name, and the warm-up is over only once
  // it has come. False after five seconds.
  static bool serveuntil(const std::function<bool()>& done) {
    for (int64_t end = monotonicnanos() + 5'000'000'000; !done(); serveonce())
      if (monotonicnanos() > end) return false;
    return true;
  }

  // The daemon's UDP socket, and a remote sender connected to it.
  void udpintake() {
    inetsock = udpsocket();
    inetinuse = 1;
    sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = addressof(inetsock);
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  }

  std::string dir;
  int pair[2] = {-1, -1};
  int peer = -1;    // the forward target's socket
  int sender = -1;  // a remote sender's socket
};

// Texts are made before the counted stretch: the test's own strings are not
// the daemon's allocations.
static std::vector<std::string> numbered(const char* fmt, int n) {
  std::vector<std::string> v;
  char buf[1100];
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, fmt, i);
    v.emplace_back(buf);
  }
  return v;
}

// ==== Cases =================================================================

// The instrument itself: a malloc, a calloc and a new are seen.
TEST(AllocCounter, SeesAllocations) {
  long n = allocsduring([] {
    void* volatile p = malloc(16);
    free(p);
    void* volatile q = calloc(2, 8);
    free(q);
    int* volatile r = new int(7);
    delete r;
  });
  EXPECT_EQ(n, 3);
}

TEST_F(HotPath, DistinctMessagesToTwoFilesAllocateNothing) {
  std::string a = addfile("a.log"), b = addfile("b.log");
  std::vector<std::string> msgs =
      numbered("<30>hot path message %06d padded to look like a log line", kWarmup + kMessages);
  for (int i = 0; i < kWarmup; i++) feed(msgs[static_cast<size_t>(i)]);
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kMessages; i++) feed(msgs[static_cast<size_t>(i)]);
  });
  EXPECT_EQ(allocs, 0);
  for (const std::string& path : {a, b}) {
    std::vector<std::string> ls = lines(path);
    ASSERT_EQ(ls.size(), static_cast<size_t>(kWarmup + kMessages)) << path;
    EXPECT_NE(ls.back().find("hot path message 003049"), std::string::npos) << ls.back();
  }
}

// Entries to files carry the second alone: the microsecond clock, which
// only a collector's frames need, is not read for them.
TEST_F(HotPath, EntriesToFilesReadNoMicrosecondClock) {
  std::string a = addfile("a.log");
  std::vector<std::string> msgs = numbered("<30>stamped message %06d", kWarmup + kMessages);
  for (int i = 0; i < kWarmup; i++) feed(msgs[static_cast<size_t>(i)]);
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kMessages; i++) feed(msgs[static_cast<size_t>(i)]);
  });
  EXPECT_EQ(allocs, 0);
  EXPECT_EQ(g_realtimereads.load(), 0)
      << "per message: " << static_cast<double>(g_realtimereads.load()) / kMessages;
  EXPECT_EQ(lines(a).size(), static_cast<size_t>(kWarmup + kMessages));
}

TEST_F(HotPath, RepeatsLongTextsAndSplitDatagramsAllocateNothing) {
  std::string a = addfile("a.log");
  // Each round: one text four times (one entry, three repeats pending), then a
  // 200-character text that flushes the repeats and is written unsaved, then
  // a datagram of two messages split at a NUL.
  constexpr int kRounds = kMessages / 6;
  std::vector<std::string> same = numbered("<13>same text of round %d", kWarmup + kRounds);
  std::vector<std::string> longs =
      numbered(("<13>long text %06d " + std::string(186, 'y')).c_str(), kWarmup + kRounds);
  std::vector<std::string> split = numbered("<13>first half %d", kWarmup + kRounds);
  for (std::string& s : split) s += std::string("\0<14>second half", 16);
  auto round = [&](int i) {
    size_t k = static_cast<size_t>(i);
    for (int j = 0; j < 4; j++) feed(same[k]);
    feed(longs[k]);
    feed(split[k]);
  };
  for (int i = 0; i < kWarmup; i++) round(i);
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kRounds; i++) round(i);
  });
  EXPECT_EQ(allocs, 0);
  std::vector<std::string> ls = lines(a);
  EXPECT_EQ(ls.size(), static_cast<size_t>(5 * (kWarmup + kRounds)));
  EXPECT_EQ(count(ls, "last message repeated 3 times"), kWarmup + kRounds);
  EXPECT_EQ(count(ls, "second half"), kWarmup + kRounds);
}

TEST_F(HotPath, RotationAllocatesNothing) {
  std::string a = addfile("a.log");
  size_log = 4000;  // about 50 entries a generation: dozens of rotations
  std::vector<std::string> msgs = numbered("<13>rotating message %06d", kWarmup + kMessages);
  for (int i = 0; i < kWarmup; i++) feed(msgs[static_cast<size_t>(i)]);
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kMessages; i++) feed(msgs[static_cast<size_t>(i)]);
  });
  EXPECT_EQ(allocs, 0);
  struct stat st;
  EXPECT_EQ(stat((a + ".0").c_str(), &st), 0) << "no rotation happened";
  EXPECT_EQ(destlist->kind, Kind::FILE);
}

TEST_F(HotPath, ForwardingAllocatesNothing) {
  inetsock = udpsocket();
  inetinuse = 1;
  peer = udpsocket();
  logdest* d = append();
  snprintf(d->forw.hostname, sizeof d->forw.hostname, "%s", "127.0.0.1");
  d->forw.addr = addressof(peer);
  d->kind = Kind::FORW;
  memset(d->levelmask, 0xff, sizeof d->levelmask);
  std::vector<std::string> msgs = numbered("<30>forwarded message %06d", kWarmup + kMessages);
  long got = 0;
  char buf[1100];
  auto drain = [&] {
    while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) got++;
  };
  for (int i = 0; i < kWarmup; i++) {
    feed(msgs[static_cast<size_t>(i)]);
    drain();
  }
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kMessages; i++) {
      feed(msgs[static_cast<size_t>(i)]);
      drain();
    }
  });
  EXPECT_EQ(allocs, 0);
  EXPECT_EQ(got, kWarmup + kMessages);
  EXPECT_EQ(d->kind, Kind::FORW);
}

// A terminal is written without waiting: straight while it takes output,
// into its buffer while its output is stopped, dropped and counted once
// that is full, and from the buffer when the wait finds it ready again,
// with the count after it. The buffer came with the load: none of this
// allocates.
TEST_F(HotPath, StoppedTerminalAllocatesNothing) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << strerror(errno);
  termios tio {};
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  cfmakeraw(&tio);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
  logdest* d = append();
  cfline((std::string("*.*\t") + name).c_str(), d);
  ASSERT_EQ(d->kind, Kind::TTY);
  std::vector<std::string> msgs = numbered("<13>terminal message %06d", kWarmup + kMessages);
  std::string got;
  got.reserve(static_cast<size_t>(kWarmup + kMessages) * 64);
  static char buf[65536];
  auto drain = [&] {
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  };
  // Output stops and starts again every 200 messages; each message is one
  // pass of the loop, whose wait serves the terminal once it takes output.
  auto one = [&](int i) {
    if (i % 200 == 0) tcflow(slave, (i / 200) % 2 != 0 ? TCOOFF : TCOON);
    feed(msgs[static_cast<size_t>(i)]);
    drain();
  };
  for (int i = 0; i < kWarmup; i++) one(i);
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kMessages; i++) one(i);
  });
  EXPECT_EQ(allocs, 0);
  auto count = [&](const char* what) {
    long n = 0;
    for (size_t p = got.find(what); p != std::string::npos; p = got.find(what, p + 1)) n++;
    return n;
  };
  EXPECT_GT(count(" terminal message "), kMessages / 2);
  EXPECT_GE(count(": resumed, "), 5) << "output never stopped long enough to drop";
  close(slave);
  close(master);
}

// A collector over TCP: framing into the queue and writing it take no
// memory once the queue has had its chunks. The connection takes little at
// a time and the collector reads in bursts, so the queue grows past one
// chunk and drains again, round after round.
TEST_F(HotPath, TcpForwardingAllocatesNothing) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof at;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
  logdest* d = append();
  std::string line = "*.*\t@@127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  cfline(line.c_str(), d);
  ASSERT_EQ(d->kind, Kind::FORWTCP);
  constexpr int kBurst = 3000;  // messages between the collector's reads: over 4 chunks
  constexpr int kFirst = 2 * kBurst;
  constexpr int kCounted = 2 * kBurst;
  std::vector<std::string> msgs =
      numbered("<30>myprog[7]: collected message %06d", kFirst + kCounted);
  int conn = -1;
  std::string got;
  got.reserve(static_cast<size_t>(kFirst + kCounted) * 200);
  static char buf[65536];
  // The collector reads until the queue is empty.
  auto drain = [&] {
    for (int i = 0; i < 2000 && (conn < 0 || d->tcp.queued > 0); i++) {
      if (conn < 0) conn = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      ssize_t n;
      while (conn >= 0 && (n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
      fd_set rd, wr;  // the receive loop's wait, on the connection alone
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      int waitms = -1;
      int nfds = tcpwatch(&rd, &wr, 0, &waitms);
      timeval tv {0, 5000};
      int ready = select(nfds, &rd, &wr, nullptr, &tv);
      if (ready <= 0) {
        FD_ZERO(&rd);
        FD_ZERO(&wr);
      }
      tcpserve(&rd, &wr, ready == 0);
    }
    ssize_t n;
    while (conn >= 0 && (n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<size_t>(n));
  };
  auto burst = [&](int from) {
    for (int i = from; i < from + kBurst; i++) feed(msgs[static_cast<size_t>(i)]);
    drain();
  };
  feed(msgs[0]);
  drain();
  ASSERT_GE(conn, 0);
  int small = 16384;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  for (int i = 1; i < kFirst; i++) feed(msgs[static_cast<size_t>(i)]);
  drain();
  long allocs = allocsduring([&] {
    for (int i = kFirst; i < kFirst + kCounted; i += kBurst) burst(i);
  });
  EXPECT_EQ(allocs, 0) << "per message: " << static_cast<double>(allocs) / kCounted;
  size_t n = 0;
  for (size_t p = 0; (p = got.find(" myprog 7 - - collected message ", p)) != std::string::npos;
       p++)
    n++;
  EXPECT_EQ(n, static_cast<size_t>(kFirst + kCounted));
  tcpclose(d);  // its connection and queue
  d->kind = Kind::UNUSED;
  if (conn >= 0) close(conn);
  close(lfd);
}

// A collector over RELP: framing into the queue, the commands around the
// frames, the answers and the entries leaving at them take no memory, and
// the commands go out in batches, not one write each. The collector reads
// and answers in bursts, so the window fills and drains round after round.
TEST_F(HotPath, RelpForwardingAllocatesNothing) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof at;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
  logdest* d = append();
  std::string line = "*.*\t@@relp://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  cfline(line.c_str(), d);
  ASSERT_EQ(d->kind, Kind::FORWTCP);
  constexpr int kBurst = 3000;
  constexpr int kFirst = 2 * kBurst;
  constexpr int kCounted = 2 * kBurst;
  std::vector<std::string> msgs =
      numbered("<30>myprog[7]: relayed message %06d", kFirst + kCounted);
  int conn = -1;
  std::string pending;  // what the collector has read and not yet answered
  pending.reserve(1 << 20);
  std::string answers;
  answers.reserve(1 << 20);
  long delivered = 0;
  static char buf[65536];
  // The collector answers every whole command it has read: the open as
  // Debian's server does, each syslog command with 200.
  auto collect = [&] {
    ssize_t n;
    while (conn >= 0 && (n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      pending.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    answers.clear();
    for (;;) {
      size_t sp1 = pending.find(' ', at);
      size_t sp2 = sp1 == std::string::npos ? sp1 : pending.find(' ', sp1 + 1);
      size_t sp3 = sp2 == std::string::npos ? sp2 : pending.find_first_of(" \n", sp2 + 1);
      if (sp3 == std::string::npos) break;
      size_t datalen = strtoul(pending.c_str() + sp2 + 1, nullptr, 10);
      size_t end = sp3 + (datalen > 0 ? 1 : 0) + datalen + 1;
      if (end > pending.size()) break;
      answers.append(pending, at, sp1 - at);  // its TXNR, then the answer
      if (pending.compare(sp1 + 1, sp2 - sp1 - 1, "open") == 0) {
        answers.append(
            " rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,"
            "http://librelp.adiscon.com\ncommands=syslog\n");
      } else {
        answers.append(" rsp 6 200 OK\n");
        if (pending.find(" myprog 7 - - relayed message ", sp3) < end) delivered++;
      }
      at = end;
    }
    pending.erase(0, at);
    if (!answers.empty()) {
      EXPECT_EQ(send(conn, answers.data(), answers.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(answers.size()));
    }
  };
  // The collector takes and answers until the queue is empty.
  auto drain = [&] {
    for (int i = 0; i < 2000 && (conn < 0 || d->tcp.entries > 0); i++) {
      if (conn < 0) conn = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      collect();
      fd_set rd, wr;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      int waitms = -1;
      int nfds = tcpwatch(&rd, &wr, 0, &waitms);
      timeval tv {0, 5000};
      int ready = select(nfds, &rd, &wr, nullptr, &tv);
      if (ready <= 0) {
        FD_ZERO(&rd);
        FD_ZERO(&wr);
      }
      tcpserve(&rd, &wr, ready == 0);
    }
  };
  auto burst = [&](int from) {
    for (int i = from; i < from + kBurst; i++) feed(msgs[static_cast<size_t>(i)]);
    drain();
  };
  for (int i = 0; i < kFirst; i++) feed(msgs[static_cast<size_t>(i)]);
  drain();
  ASSERT_GE(conn, 0);
  ASSERT_EQ(d->tcp.ready, 1);
  long allocs = allocsduring([&] {
    for (int i = kFirst; i < kFirst + kCounted; i += kBurst) burst(i);
  });
  long writes = g_sendmsgs.load();
  EXPECT_EQ(allocs, 0) << "per message: " << static_cast<double>(allocs) / kCounted;
  EXPECT_LT(writes * 16, kCounted) << writes << " writes for " << kCounted << " messages";
  EXPECT_EQ(delivered, kFirst + kCounted);
  EXPECT_EQ(d->tcp.entries, 0);
  tcpclose(d);  // its connection, queue and session
  d->kind = Kind::UNUSED;
  if (conn >= 0) close(conn);
  close(lfd);
}

// The code of the mapped library whose path holds name: g_liblo..g_libhi.
static void librange(const char* name) {
  FILE* maps = fopen("/proc/self/maps", "re");
  ASSERT_NE(maps, nullptr);
  char line[512];
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long a = 0;
    unsigned long b = 0;
    char perms[8] = "";
    if (strstr(line, name) == nullptr || sscanf(line, "%lx-%lx %7s", &a, &b, perms) != 3 ||
        perms[2] != 'x')
      continue;
    lo = std::min<uintptr_t>(lo, a);
    hi = std::max<uintptr_t>(hi, b);
  }
  fclose(maps);
  ASSERT_LT(lo, hi) << name << " is not mapped";
  g_liblo = lo;
  g_libhi = hi;
}

// A collector over TLS: once the session is up, framing, encrypting and
// writing the queue and telling what the collector's host acknowledged take
// no memory of the daemon's. OpenSSL 3.0's record layer takes three small
// blocks for each record it writes (and gives them back at once); that is
// held to three a record, and a record carries many entries. The collector
// (a thread of the test's, whose allocations are counted apart) reads as
// fast as it can while the daemon's connection takes little at a time, so
// writes find it full and come again.
TEST_F(HotPath, TlsForwardingAllocatesNothingOfItsOwn) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=alloc -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
      dir + "/c.key -out " + dir + "/c.pem >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << "openssl could not make a certificate";
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof at;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
  std::atomic<bool> quit {false};
  std::atomic<long> taken {0};
  static std::atomic<long> records {0};  // what the collector got, counted
  std::string got;
  std::thread collector([&] {
    t_resolving = true;  // not the daemon's
    got.reserve(4 << 20);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, (dir + "/c.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/c.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_msg_callback(ctx, [](int writep, int, int type, const void*, size_t, SSL*, void*) {
      if (writep == 0 && type == SSL3_RT_HEADER && g_counting.load()) records++;
    });
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv {0, 50000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      static char buf[65536];
      while (!quit) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          taken += n;
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          break;
        }
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(c);
  });
  logdest* d = append();
  std::string line =
      "*.*\t@@tls://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + " ca=" + dir + "/c.pem";
  cfline(line.c_str(), d);
  ASSERT_EQ(d->kind, Kind::FORWTCP);
  ASSERT_NO_FATAL_FAILURE(librange("libcrypto.so"));
  constexpr int kBurst = 1000;  // well within the chunks the queue keeps
  constexpr int kFirst = 2 * kBurst;
  constexpr int kCounted = 6 * kBurst;
  std::vector<std::string> msgs =
      numbered("<30>myprog[7]: collected message %06d", kFirst + kCounted);
  // The daemon's loop until its queue is written and acknowledged.
  auto drain = [&] {
    for (int i = 0; i < 4000 && (d->fd < 0 || d->tcp.queued > 0 || d->tcp.unacked > 0); i++) {
      fd_set rd, wr;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      int waitms = -1;
      int nfds = tcpwatch(&rd, &wr, 0, &waitms);
      timeval tv {0, 2000};
      int ready = select(nfds, &rd, &wr, nullptr, &tv);
      if (ready <= 0) {
        FD_ZERO(&rd);
        FD_ZERO(&wr);
      }
      tcpserve(&rd, &wr, ready == 0);
      tcptick();
    }
  };
  auto burst = [&](int from) {
    for (int i = from; i < from + kBurst; i++) feed(msgs[static_cast<size_t>(i)]);
    drain();
  };
  feed(msgs[0]);
  drain();
  ASSERT_GE(d->fd, 0) << "no verified session";
  int small = 16384;
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  for (int i = 1; i < kFirst; i++) feed(msgs[static_cast<size_t>(i)]);
  drain();
  g_liballocs = 0;
  long allocs = allocsduring([&] {
    for (int i = kFirst; i < kFirst + kCounted; i += kBurst) burst(i);
  });
  g_liblo = 0;
  g_libhi = 0;
  EXPECT_EQ(allocs, 0) << "per message: " << static_cast<double>(allocs) / kCounted;
  EXPECT_GT(records, 0);
  EXPECT_LE(g_liballocs, 3 * (records + 4)) << "the library's, for " << records << " records";
  EXPECT_LT(g_liballocs * 20, kCounted) << "a record carries many entries";
  EXPECT_EQ(d->tcp.entries, 0) << "all acknowledged";
  tcpclose(d);  // its session, connection and queue
  d->kind = Kind::UNUSED;
  quit = true;
  collector.join();
  close(lfd);
  size_t n = 0;
  for (size_t p = 0; (p = got.find(" myprog 7 - - collected message ", p)) != std::string::npos;
       p++)
    n++;
  EXPECT_EQ(n, static_cast<size_t>(kFirst + kCounted));
}

// Datagrams from the network take the peer-naming step as well: the
// sender's name is looked up once (by the platform's resolver, whose own
// allocations are not held against the daemon) and then taken from the
// names learned, with no lookup and no allocation.
TEST_F(HotPath, UdpIntakeAllocatesNothing) {
  std::string a = addfile("a.log");
  ASSERT_NO_FATAL_FAILURE(udpintake());
  std::vector<std::string> msgs = numbered("<30>udp message %06d", kWarmup + kMessages);
  auto one = [&](size_t i) {
    ASSERT_EQ(send(sender, msgs[i].data(), msgs[i].size(), 0),
              static_cast<ssize_t>(msgs[i].size()));
    serveonce();
  };
  for (int i = 0; i < kWarmup; i++) one(static_cast<size_t>(i));
  ASSERT_TRUE(serveuntil([&] { return lines(a).size() == kWarmup; }));
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kMessages; i++) one(static_cast<size_t>(i));
  });
  long lookups = g_lookups.load(), resolver = g_resolverallocs.load();
  EXPECT_EQ(allocs, 0) << "per datagram: " << static_cast<double>(allocs) / kMessages;
  EXPECT_EQ(lookups, 0) << "the name learned in the warm-up is used";
  EXPECT_EQ(resolver, 0);
  EXPECT_EQ(lines(a).size(), static_cast<size_t>(kWarmup + kMessages));
}

// Under load the loop serves what the sockets hold without a wait, in
// rounds, from both sockets in turn: that path allocates nothing either.
// The local socket is kept full before every round, so no round runs dry
// and none waits; a UDP datagram joins each round.
TEST_F(HotPath, RoundsWithoutWaitAllocateNothing) {
  std::string a = addfile("a.log");
  ASSERT_NO_FATAL_FAILURE(udpintake());
  constexpr int kRounds = kMessages / 64;
  // Enough for every round's 64 and what a full socket holds (a few hundred).
  std::vector<std::string> local =
      numbered("<30>queued local message %06d", 64 * (kWarmup + kRounds) + 4096);
  std::vector<std::string> udp = numbered("<30>queued udp message %06d", kWarmup + kRounds);
  size_t next = 0;
  bool ran = true;  // false once the prepared texts would run out
  auto round = [&](int i) {
    while (next < local.size() &&
           send(pair[0], local[next].data(), local[next].size(), MSG_DONTWAIT) > 0)
      next++;
    if (next + 64 >= local.size()) ran = false;
    if (!ran) return;
    const std::string& u = udp[static_cast<size_t>(i)];
    send(sender, u.data(), u.size(), 0);
    serveround();
  };
  for (int i = 0; i < kWarmup; i++) round(i);
  ASSERT_TRUE(serveuntil([&] { return count(lines(a), "queued udp message") == kWarmup; }));
  long allocs = allocsduring([&] {
    for (int i = kWarmup; i < kWarmup + kRounds; i++) round(i);
  });
  ASSERT_TRUE(ran) << "the local socket took more than the texts prepared";
  EXPECT_EQ(allocs, 0);
  drainsockets();  // what is still queued, so that every text can be counted
  std::vector<std::string> ls = lines(a);
  EXPECT_EQ(ls.size(), next + static_cast<size_t>(kWarmup + kRounds));
  EXPECT_EQ(count(ls, "queued udp message"), kWarmup + kRounds);
}

// A collector with a spool (-S) that takes entries as they come: memory
// serves it as without a spool, with no allocation and no call on the
// spool's file; once the collector is away the same counter sees the
// entries go to the spool.
TEST_F(HotPath, TcpCollectorThatKeepsUpMeetsNoSpool) {
  const std::string spooldir = dir + "/spool";
  spool_dir = spooldir.c_str();
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accepts never wait
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof at;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
  logdest* d = append();
  std::string line = "*.*\t@@127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  cfline(line.c_str(), d);
  ASSERT_EQ(d->kind, Kind::FORWTCP);
  ASSERT_NE(d->tcp.spool, nullptr);
  g_spoolfd.store(d->tcp.spool->fd);
  const std::string spoolfile =
      spooldir + "/127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + ".spool";
  constexpr int kFirst = 2000;  // the queue has had its chunks
  std::vector<std::string> msgs =
      numbered("<30>myprog[7]: spooled message %06d", kFirst + kMessages + 100);
  int conn = -1;
  long got = 0;
  static char buf[65536];
  // One wait of the receive loop's, on the connection alone.
  auto pass = [&] {
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    int waitms = -1;
    int nfds = tcpwatch(&rd, &wr, 0, &waitms);
    timeval tv {0, waitms == 0 ? 0 : 2000};  // no wait while a small queue waits to be written
    int ready = select(nfds, &rd, &wr, nullptr, &tv);
    if (ready <= 0) {
      FD_ZERO(&rd);
      FD_ZERO(&wr);
    }
    tcpserve(&rd, &wr, ready == 0);
  };
  // Waits until the queue is written, and the collector reads what came.
  auto drain = [&] {
    for (int i = 0; i < 200 && (conn < 0 || d->tcp.queued > 0 || !d->tcp.ready); i++) {
      if (conn < 0) conn = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      pass();
    }
    ssize_t n;
    while (conn >= 0 && (n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      for (ssize_t k = 0; k < n; k++) got += buf[k] == '<';
  };
  auto one = [&](int i) {
    feed(msgs[static_cast<size_t>(i)]);
    drain();
  };
  drain();
  ASSERT_GE(conn, 0);
  for (int i = 0; i < kFirst; i++) one(i);
  long allocs = allocsduring([&] {
    for (int i = kFirst; i < kFirst + kMessages; i++) one(i);
  });
  EXPECT_EQ(allocs, 0) << "per message: " << static_cast<double>(allocs) / kMessages;
  EXPECT_EQ(g_spoolcalls.load(), 0)
      << "per message: " << static_cast<double>(g_spoolcalls.load()) / kMessages;
  EXPECT_EQ(got, kFirst + kMessages);
  struct stat st {};
  ASSERT_EQ(stat(spoolfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSpoolHeader) << "nothing was spooled";
  // The instrument: with the collector gone, entries go to the spool.
  close(conn);
  close(lfd);
  for (int i = 0; i < 200 && d->tcp.ready; i++) pass();
  ASSERT_FALSE(d->tcp.ready);
  allocsduring([&] {
    for (int i = kFirst + kMessages; i < kFirst + kMessages + 100; i++)
      feed(msgs[static_cast<size_t>(i)]);
  });
  EXPECT_GE(g_spoolcalls.load(), 100) << "the counter sees the spool's writes";
  tcpclose(d);
  d->kind = Kind::UNUSED;
}
