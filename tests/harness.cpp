// harness.cpp -- the end-to-end harness: namespaces of each test, the jotterd
// process with its pty console and captured outputs, and the senders and
// sinks a test talks to it with.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// Runs the program under test inside throwaway network and UTS namespaces and gives a test ways to
// feed it and watch it. SetUp enters the namespaces and mounts files from the test's directory
// over the resolver's files; the daemon is then forked from the test and inherits all that, unless
// StartOptions puts it in a peer. Input goes in as Unix or UDP datagrams, and output comes back
// through a pty, two capture files and UdpSink sockets. Waits poll against a steady-clock
// deadline. TearDown kills the daemon first, then unmounts, then returns to the namespaces that
// Origin keeps.
extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so nothing that can change errno may run between the failure and this
// call.
std::string errtext(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Clamped at 0 because poll takes a negative timeout as "wait for ever". The cast truncates, so
// the last fraction of a millisecond also gives 0.
int remainingms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Takes a waitpid status. One that is neither an exit nor a death by signal leaves the process
// counted as running.
int decodestatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return killedby(WTERMSIG(status));
  return kRunning;
}

// Runs fn with the calling thread inside peer's network namespace (when
// given) and comes back to the caller's own afterwards.
template <typename Fn>
auto inpeer(const PeerNs* peer, Fn fn) -> decltype(fn()) {
  if (peer == nullptr) return fn();
  int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread. A socket stays in the namespace it was created in, so
  // callers need to wrap just the socket() call and can bind and send from outside.
  if (own < 0 || setns(peer->netfd(), CLONE_NEWNET) != 0) {
    if (own >= 0) close(own);
    // The result type must be constructible from -1, which callers see as a failed descriptor.
    return decltype(fn())(-1);
  }
  auto result = fn();
  // setns and close may overwrite errno, so the value fn left is put back for the caller's error
  // text.
  int saved = errno;
  if (setns(own, CLONE_NEWNET) != 0) abort();  // the test would run in the wrong host
  close(own);
  errno = saved;
  return result;
}

// Accepts only a dotted IPv4 literal and returns false for anything else; no name is looked up.
bool fillinet(sockaddr_in* sin, const std::string& addr, int port) {
  *sin = {};
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) == 1;
}

bool bringloup() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The flags just read are written back with IFF_UP added, so the others keep their values.
  if (ok && (ifr.ifr_flags & IFF_UP) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

// The process's own namespaces, kept once so that every test can return to
// them, and the private mount namespace that every test's bind mounts live in.
struct Origin {
  // Set on the first call whatever the outcome: a setup that failed is not tried again, and later
  // tests get the same error text.
  bool tried = false;
  bool ready = false;
  std::string error;
  // Both descriptors stay open for the life of the process, since each TearDown needs them to get
  // back.
  int net = -1;
  int uts = -1;
};

// The mount namespace is entered once for the whole process, while SetUp makes new network and UTS
// namespaces for every test. The two descriptors are opened first, while the process is still in
// its original ones.
Origin& origin() {
  static Origin o;
  if (o.tried) return o;
  o.tried = true;
  o.net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  o.uts = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
  if (o.net < 0 || o.uts < 0) {
    o.error = errtext("open /proc/self/ns");
  } else if (unshare(CLONE_NEWNS) != 0) {
    o.error = errtext("unshare(CLONE_NEWNS)");
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Without private propagation a bind mount could reach the host: never mount.
    o.error = errtext("mount / MS_REC|MS_PRIVATE");
  } else {
    o.ready = true;
  }
  return o;
}

// Turns a test name into a DNS label of at most 40 characters, within the limit of 63.
std::string hostlabel(const char* testname) {
  std::string label;
  for (const char* p = testname; *p != '\0' && label.size() < 40; ++p) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A run of other characters becomes one '-', and none is put at the start. "_A__b_" gives
    // "a-b-" here, and the loop below takes off the last '-'.
    if (ok || (!label.empty() && label.back() != '-')) label += ok ? c : '-';
  }
  while (!label.empty() && label.back() == '-') label.pop_back();
  return label.empty() ? "e2e" : label;
}

}  // namespace

// ==== Small helpers =========================================================

std::vector<std::string> stdargs(std::initializer_list<std::string> extra) {
  std::vector<std::string> args = {"-p", kSocketName, "-f", kConfigName, "-i", kPidName};
  // The extra options come last, so a repeated -p or -i overrides the default for
  // Daemon::lastoption.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and once more after a sleep that passes the deadline.
bool waituntil(const std::function<bool()>& cond, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(5));
  }
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool fileexists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The whole file is read again on each pass, so text that was there before the call matches at
// once. Wait for something that only the awaited event writes.
bool waitfiletext(const std::string& path, std::string_view text, Millis timeout) {
  return waituntil([&] { return readfile(path).find(text) != std::string::npos; }, timeout);
}

// Strict on purpose: one malformed or unfinished line makes the whole result nullopt, while empty
// text gives an empty list.
std::optional<std::vector<Entry>> ttyentries(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    // A line is a 19-character stamp, a blank at index 19, then the text. In "2024-01-02 03.04.05
    // x\r\n" end is 21, so the text is the 21 - 20 = 1 character at index 20.
    if (end == std::string_view::npos || end < 20 || text[19] != ' ') return std::nullopt;
    Entry e;
    e.stamp = std::string(text.substr(0, 19));
    e.text = std::string(text.substr(20, end - 20));
    // The layout is checked by hand because strptime also accepts fields with fewer digits;
    // strptime then rejects values out of range, such as month 13.
    constexpr std::string_view layout = "9999-99-99 99.99.99";
    for (size_t i = 0; i < layout.size(); ++i) {
      char c = e.stamp[i];
      bool ok = layout[i] == '9' ? (c >= '0' && c <= '9') : c == layout[i];
      if (!ok) return std::nullopt;
    }
    tm parts {};
    const char* rest = strptime(e.stamp.c_str(), "%Y-%m-%d %H.%M.%S", &parts);
    if (rest == nullptr || *rest != '\0') return std::nullopt;
    // A negative value makes mktime work out daylight saving time itself; the 0 from the
    // initialiser would mean "not in effect" and shift summer stamps.
    parts.tm_isdst = -1;
    e.when = mktime(&parts);
    entries.push_back(std::move(e));
    text.remove_prefix(end + 2);
  }
  return entries;
}

// ==== TempDir ===============================================================

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/jotter-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name. On failure path_
  // stays empty, and the destructor has nothing to remove.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_ || path_.empty()) return;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// ==== Programs, peers, datagrams ============================================

bool runprogram(const std::vector<std::string>& argv, const PeerNs* peer, std::string* output) {
  int pipefd[2];
  // Both pipe ends close on exec, but the dup2 copies on 1 and 2 do not, so the program holds the
  // pipe only as its output streams.
  if (argv.empty() || pipe2(pipefd, O_CLOEXEC) != 0) return false;
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return false;
  }
  if (pid == 0) {
    // The child alone enters the peer's namespace, so the caller has nothing to switch back.
    if (peer != nullptr && setns(peer->netfd(), CLONE_NEWNET) != 0) _exit(126);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent has to drop its own write end, or read below would never see the end of the output.
  close(pipefd[1]);
  std::string text;
  auto deadline = Clock::now() + kWait;
  char buf[1024];
  for (;;) {
    pollfd p {pipefd[0], POLLIN, 0};
    // On a timeout the child is killed and then still reaped below, where a death by signal counts
    // as failure.
    if (poll(&p, 1, remainingms(deadline)) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With no process in them, these descriptors are what keeps the peer's namespaces alive between
// uses.
PeerNs::~PeerNs() {
  if (netfd_ >= 0) close(netfd_);
  if (utsfd_ >= 0) close(utsfd_);
}

bool PeerNs::make(const std::string& hostname, const std::string& ownaddr,
                  const std::string& peeraddr) {
  int ownnet = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int ownuts = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
  bool made = false;
  if (ownnet < 0 || ownuts < 0) {
    error_ = errtext("open /proc/self/ns");
  } else if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
    // From here until the setns calls below, the test process itself is in the new namespaces; it
    // opens handles on them and then goes back.
    error_ = errtext("unshare(CLONE_NEWNET|CLONE_NEWUTS)");
  } else {
    made = true;
    if (::sethostname(hostname.c_str(), hostname.size()) != 0) error_ = errtext("sethostname");
    netfd_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    utsfd_ = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    // Going on in the peer's namespaces would make every later step act on the wrong host, so
    // there is no error return here.
    if (setns(ownnet, CLONE_NEWNET) != 0 || setns(ownuts, CLONE_NEWUTS) != 0) abort();
  }
  if (ownnet >= 0) close(ownnet);
  if (ownuts >= 0) close(ownuts);
  if (!made || !error_.empty()) return false;
  if (netfd_ < 0 || utsfd_ < 0) {
    error_ = "cannot keep the peer's namespaces";
    return false;
  }
  // The pair is made inside the peer and its test end moved to this process's ns.
  const std::string self = std::to_string(getpid());
  // The first list runs in the peer and must come first, because it creates vjot0 on this side.
  // The process number tells ip which namespace gets that end, so this process must already be
  // back in its own. Both addresses need to lie in one /24 to reach each other directly.
  const std::vector<std::vector<std::string>> steps[2] = {
      {{"ip", "link", "add", "vjot1", "type", "veth", "peer", "name", "vjot0", "netns", self},
       {"ip", "addr", "add", peeraddr + "/24", "dev", "vjot1"},
       {"ip", "link", "set", "vjot1", "up"},
       {"ip", "link", "set", "lo", "up"}},
      {{"ip", "addr", "add", ownaddr + "/24", "dev", "vjot0"},
       {"ip", "link", "set", "vjot0", "up"}}};
  for (int side = 0; side < 2; ++side) {
    for (const auto& argv : steps[side]) {
      std::string out;
      if (!runprogram(argv, side == 0 ? this : nullptr, &out)) {
        // Each step has at least four words, so the indexes hold. A failure reads like "link set
        // vjot1: " followed by ip's own output.
        error_ = argv[1] + " " + argv[2] + " " + argv[3] + ": " + out;
        return false;
      }
    }
  }
  return true;
}

int syslogport() {
  const servent* sp = getservbyname("syslog", "udp");
  // s_port holds the port in network byte order, hence ntohs.
  return sp == nullptr ? 514 : ntohs(static_cast<uint16_t>(sp->s_port));
}

// Port 0 means the syslog port, and an empty from lets the kernel choose the source address.
bool sendudp(std::string_view bytes, const std::string& to, const std::string& from, int port,
             const PeerNs* peer) {
  sockaddr_in dst {};
  if (!fillinet(&dst, to, port != 0 ? port : syslogport())) return false;
  int s = inpeer(peer, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (s < 0) return false;
  bool ok = true;
  if (!from.empty()) {
    sockaddr_in src {};
    // Source port 0 asks the kernel for a free one; only the address is fixed.
    ok = fillinet(&src, from, 0) &&
         bind(s, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0;
  }
  ok = ok && sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
                    sizeof dst) == static_cast<ssize_t>(bytes.size());
  close(s);
  return ok;
}

UdpSink::~UdpSink() {
  if (fd_ >= 0) close(fd_);
}

// A sink opens once: while it holds a descriptor, another call returns false. Once bound, the
// kernel queues datagrams, so open it before the daemon that sends to it.
bool UdpSink::open(const std::string& addr, int port, const PeerNs* peer) {
  sockaddr_in sin {};
  if (fd_ >= 0 || !fillinet(&sin, addr, port)) return false;
  fd_ = inpeer(peer, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  return fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
}

std::optional<UdpSink::Datagram> UdpSink::receive(Millis timeout) {
  pollfd p {fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload, so nothing is cut. An empty datagram gives a Datagram with no
  // bytes, which differs from the nullopt of a timeout.
  char buf[65536];
  sockaddr_in from {};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char quad[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, quad, sizeof quad);
  return Datagram {std::string(buf, static_cast<size_t>(n)), quad, ntohs(from.sin_port)};
}

// ==== Daemon ================================================================

Daemon::Daemon(std::string dir, std::string tag) : dir_(std::move(dir)), tag_(std::move(tag)) {}

Daemon::~Daemon() {
  kill();
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

bool Daemon::start(const std::vector<std::string>& args, const StartOptions& opts) {
  // Refused while a process is still running, since its pid and result would be overwritten. After
  // it has ended the same object can be started again.
  if (running() || dir_.empty()) return false;
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
  console_.clear();
  args_ = args;
  // Kept so that sendudp later sends from the namespace the daemon was put in.
  peer_ = opts.peer;
  result_ = kRunning;

  // The console: a pty whose slave is raw, so "\r\n" arrives unchanged.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    return false;
  }
  slavename_ = name;
  // Non-blocking, so that drainconsole stops when nothing more is waiting.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The test keeps its own slave descriptor open. On Linux, reading the master fails with EIO once
  // no slave is open, and this one also holds the raw mode set below.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio {};
  if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return false;
  cfmakeraw(&tio);
  if (tcsetattr(slave_, TCSANOW, &tio) != 0) return false;

  // Everything the child needs is made before the fork.
  std::vector<std::string> env;
  // Keys are compared with their '=', so "PATH=" does not match "PATHX=". An inherited
  // JOTTERD_CONSOLE is dropped in every case.
  auto overridden = [&](const char* entry) {
    std::string_view e(entry);
    std::string_view key = e.substr(0, e.find('=') + 1);
    if (key == "JOTTERD_CONSOLE=") return true;
    for (const std::string& x : opts.env) {
      if (std::string_view(x).substr(0, x.find('=') + 1) == key) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  // A JOTTERD_CONSOLE given by the test replaces the pty.
  bool ownconsole = true;
  for (const std::string& x : opts.env)
    ownconsole = ownconsole && x.rfind("JOTTERD_CONSOLE=", 0) != 0;
  if (ownconsole) env.push_back("JOTTERD_CONSOLE=" + slavename_);
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // LISTEN_PID is the child's own number: room for it now, digits after the fork.
  constexpr std::string_view kListenPid = "LISTEN_PID=";
  const bool managed = !opts.passfds.empty() || opts.listenfds >= 0;
  if (managed) {
    // listenfds can announce a number other than what is passed. With one descriptor and listenfds
    // 2, LISTEN_FDS is 2, descriptor 3 is open and 4 is closed in the child.
    const size_t count =
        opts.listenfds >= 0 ? static_cast<size_t>(opts.listenfds) : opts.passfds.size();
    env.push_back("LISTEN_FDS=" + std::to_string(count));
    // Must stay the last entry, because listenpid is found through cenv.back(). The NUL bytes
    // after the digits end the string.
    env.push_back(std::string(kListenPid) + std::string(20, '\0'));
  }
  std::vector<char*> cenv;
  // These pointers lead into the strings of env, so env must not change from here on.
  for (std::string& x : env) cenv.push_back(x.data());
  char* listenpid = managed ? cenv.back() + kListenPid.size() : nullptr;
  cenv.push_back(nullptr);
  std::string arg0 = "jotterd";  // getopt's messages name the program so
  std::vector<std::string> wrapped = opts.wrapper;
  // A wrapper gets the daemon's path as its next argument, followed by the daemon's own options.
  if (!wrapped.empty()) wrapped.push_back(JOTTERD_BIN);
  std::vector<char*> cargv;
  for (std::string& w : wrapped) cargv.push_back(w.data());
  if (wrapped.empty()) cargv.push_back(arg0.data());
  for (std::string& a : args_) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out = open(path(tag_ + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(path(tag_ + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = (out >= 0 && err >= 0 && in >= 0) ? fork() : -1;
  if (pid == 0) {
    if (opts.peer != nullptr && (setns(opts.peer->netfd(), CLONE_NEWNET) != 0 ||
                                 setns(opts.peer->utsfd(), CLONE_NEWUTS) != 0)) {
      _exit(126);
    }
    if (opts.ownnetns) unshare(CLONE_NEWNET | CLONE_NEWUTS);  // best effort
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    // Checked after prctl: had the parent died before that call, no death signal would ever come,
    // but the parent's number would already differ.
    if (getppid() != parent) _exit(125);
    if (chdir(dir_.c_str()) != 0) _exit(124);
    // dup2 copies do not close on exec, while the originals do.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the blocked mask survive exec, so both are reset to keep the test's own
    // settings out of the daemon. The call just fails for SIGKILL and SIGSTOP.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (listenpid != nullptr) {
      // Out of the way first, then into place: dup2 leaves them open on exec.
      int n = static_cast<int>(opts.passfds.size());
      for (int i = 0; i < n; ++i) {
        // F_DUPFD takes the lowest free number from 64 + i up, so any other result means that slot
        // was in use. With passfds {4, 3}, copying straight to 3 would destroy the second before
        // its turn; through 64 and 65 both arrive.
        if (fcntl(opts.passfds[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, 64 + i) != 64 + i)
          _exit(123);
      }
      for (int i = 0; i < n; ++i) dup2(64 + i, 3 + i);
      // Counted but not passed: not open, whatever this process inherited.
      for (int fd = 3 + n; fd < 3 + opts.listenfds; ++fd) close(fd);
      // The remainders come lowest digit first: 123 is stored as "321", and the loop below writes
      // it reversed into the room kept in the environment.
      char digits[20];
      int len = 0;
      for (pid_t self = getpid(); self > 0; self /= 10)
        digits[len++] = static_cast<char>('0' + self % 10);
      for (int i = 0; i < len; ++i) listenpid[i] = digits[len - 1 - i];
    }
    if (!wrapped.empty()) {
      // The wrapper is searched for in PATH; the daemon itself is run by its fixed path.
      execvpe(cargv[0], cargv.data(), cenv.data());
    } else {
      execve(JOTTERD_BIN, cargv.data(), cenv.data());
    }
    _exit(127);
  }
  for (int fd : {out, err, in}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

// waitpid can collect a process only once, so the result is stored on the first call that sees the
// end, and later calls answer from it.
bool Daemon::running() {
  if (pid_ < 0 || result_ != kRunning) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    result_ = decodestatus(status);
    return false;
  }
  return r == 0;
}

bool Daemon::waitready(Millis timeout) {
  // The file must hold exactly this process's number and a newline, so one left by an earlier run
  // does not count as ready.
  const std::string want = std::to_string(pid_) + "\n";
  const std::string file = pidpath();
  bool ready = false;
  // Also stops when the daemon ends, so a failed start does not use up the whole timeout.
  waituntil([&] { return (ready = readfile(file) == want) || !running(); }, timeout);
  return ready;
}

// A socket with a path is reached through the file system, not the network namespace, so this
// works for a daemon in a peer too.
bool Daemon::sendlocal(std::string_view bytes) {
  sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  const std::string name = socketpath();
  // Leaves room for the terminating NUL.
  if (name.size() >= sizeof sun.sun_path) return false;
  memcpy(sun.sun_path, name.c_str(), name.size() + 1);
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sun),
                   sizeof sun) == static_cast<ssize_t>(bytes.size());
  close(s);
  return ok;
}

bool Daemon::sendudp(std::string_view bytes, const std::string& from) {
  // Loopback is separate in each network namespace, so the datagram has to be sent from the
  // daemon's.
  return e2e::sendudp(bytes, "127.0.0.1", from, 0, peer_);
}

void Daemon::signal(int sig) {
  // Once a process is reaped its number may belong to another, so only a running one is signalled.
  if (running()) ::kill(pid_, sig);
}

void Daemon::drainconsole() {
  if (master_ < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(master_, buf, sizeof buf)) > 0) console_.append(buf, static_cast<size_t>(n));
}

const std::string& Daemon::console() {
  drainconsole();
  // A reference to the live buffer: later console calls add to it, and clearconsole empties it.
  return console_;
}

void Daemon::clearconsole() {
  // Takes in what is already waiting first, or it would turn up after the clear.
  drainconsole();
  console_.clear();
}

// Searches everything gathered since the start or the last clearconsole, so older text can match
// as well.
bool Daemon::waitconsole(std::string_view text, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    drainconsole();
    if (console_.find(text) != std::string::npos) return true;
    int left = remainingms(deadline);
    if (left == 0 || master_ < 0) return false;
    pollfd p {master_, POLLIN, 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) return false;
  }
}

std::string Daemon::stdouttext() const { return readfile(path(tag_ + ".stdout")); }
std::string Daemon::stderrtext() const { return readfile(path(tag_ + ".stderr")); }

bool Daemon::waitstdout(std::string_view text, Millis timeout) {
  return waituntil([&] { return stdouttext().find(text) != std::string::npos; }, timeout);
}

// Returns kRunning when the timeout passes first.
int Daemon::waitexit(Millis timeout) {
  waituntil([&] { return !running(); }, timeout);
  return result_;
}

// Does not force an end: if SIGTERM has no effect in time, the process goes on until kill().
int Daemon::stop(Millis timeout) {
  signal(SIGTERM);
  return waitexit(timeout);
}

void Daemon::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waits without a timeout because SIGKILL cannot be caught or ignored.
  if (waitpid(pid_, &status, 0) == pid_) result_ = decodestatus(status);
}

int Daemon::fdcount() const {
  return pid_ < 0 ? -1 : countdir("/proc/" + std::to_string(pid_) + "/fd");
}

// Relative names are taken from dir_, the directory the daemon is started in, so test and daemon
// mean the same file.
std::string Daemon::path(std::string_view name) const {
  if (!name.empty() && name[0] == '/') return std::string(name);
  return dir_ + "/" + std::string(name);
}

// Reads both "-p x" and "-px", and the last one wins: "-p a -pb" gives "b". A separate value is
// skipped, so it is not taken for an option.
std::string Daemon::lastoption(char letter, const char* fallback) const {
  std::string value = fallback;
  for (size_t i = 0; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    if (a.size() < 2 || a[0] != '-' || a[1] != letter) continue;
    if (a.size() > 2) {
      value = a.substr(2);
    } else if (i + 1 < args_.size()) {
      value = args_[++i];
    }
  }
  return value;
}

// The fallback does not begin with '/', so path() puts it under dir_, backslashes and all.
std::string Daemon::socketpath() const { return path(lastoption('p', "\\socket\\syslog")); }
std::string Daemon::pidpath() const { return path(lastoption('i', "\\mptn\\etc\\syslog.pid")); }

std::string Daemon::report() {
  std::string r = "---- " + tag_ + " in " + dir_ + "\nargs:";
  for (const std::string& a : args_) r += " " + a;
  r += "\npid " + std::to_string(pid_) + ", ";
  r += running() ? std::string("running") : "ended with result " + std::to_string(result_);
  r += "\n---- stdout:\n" + stdouttext() + "\n---- stderr:\n" + stderrtext();
  r += "\n---- console:\n" + console() + "\n----\n";
  return r;
}

// ==== SandboxTest ===========================================================

void SandboxTest::SetUp() {
  ASSERT_FALSE(dir().empty()) << errtext("mkdtemp");
  jd.setdir(dir());
  // unshare and setns act on the calling thread alone, so a second thread would stay behind in the
  // old namespaces.
  int threads = countdir("/proc/self/task");
  if (threads != 1) {
    GTEST_SKIP() << "e2e: the test process has " << threads
                 << " threads; its private namespaces need it single-threaded";
  }
  Origin& o = origin();
  if (!o.ready) {
    GTEST_SKIP() << "e2e: no private mount namespace (" << o.error
                 << "); end-to-end tests need root and namespaces";
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
    GTEST_SKIP() << "e2e: no private network/UTS namespace (" << errtext("unshare")
                 << "); end-to-end tests need root and namespaces";
  }
  // Set before any assertion below can fail, so that TearDown leaves the new namespaces in that
  // case too.
  entered_ = true;
  ASSERT_TRUE(bringloup()) << errtext("bring lo up");
  std::string label = hostlabel(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ASSERT_TRUE(sethostname(label + ".jotter.test")) << errtext("sethostname");

  const std::string hosts = path("hosts");
  ASSERT_TRUE(e2e::writefile(
      hosts, "127.0.0.1\tlocalhost\n127.0.1.1\t" + host_ + " " + label + "\n::1\tlocalhost\n"));
  ASSERT_TRUE(e2e::writefile(path("resolv.conf"), ""));
  for (const char* target : {"/etc/hosts", "/etc/resolv.conf"}) {
    // Without a resolv.conf the resolver asks 127.0.0.1, which is this ns alone.
    struct stat st {};
    // A bind mount needs an existing target. A missing resolv.conf is passed over, while a missing
    // hosts file makes the mount below fail.
    if (stat(target, &st) != 0 && strcmp(target, "/etc/resolv.conf") == 0) continue;
    const char* name = strrchr(target, '/') + 1;
    ASSERT_TRUE(bindover(name, target)) << errtext("bind mount") << " " << name << " on " << target;
  }
}

void SandboxTest::TearDown() {
  // Comes before the kill, so the report shows whether the daemon was still running when the test
  // failed.
  if (HasFailure()) {
    tmp_.keep();
    printf("e2e: kept %s for a look\n", dir().c_str());
    if (jd.pid() >= 0) printf("%s", jd.report().c_str());
  }
  jd.kill();
  // Last mounted is first unmounted, and MNT_DETACH works even while a file is in use.
  for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) umount2(m->c_str(), MNT_DETACH);
  mounts_.clear();
  // False when SetUp skipped or failed before entering, and then there is nothing to go back from.
  if (entered_) {
    Origin& o = origin();
    if (setns(o.net, CLONE_NEWNET) != 0 || setns(o.uts, CLONE_NEWUTS) != 0) abort();
    entered_ = false;
  }
}

bool SandboxTest::writefile(std::string_view name, std::string_view content) const {
  return e2e::writefile(path(name), content);
}

std::string SandboxTest::readfile(std::string_view name) const { return e2e::readfile(path(name)); }

// Without a dot, find gives npos and the whole name is returned.
std::string SandboxTest::shorthost() const { return host_.substr(0, host_.find('.')); }

bool SandboxTest::sethostname(const std::string& name) {
  if (::sethostname(name.c_str(), name.size()) != 0) return false;
  // Changed only on success, so host_ matches the name that is really set.
  host_ = name;
  return true;
}

// The bind mount is tied to the file itself, not its name, so new text shows in /etc/hosts only if
// it is written in place.
bool SandboxTest::writehosts(std::string_view text) { return e2e::writefile(path("hosts"), text); }

bool SandboxTest::bindover(std::string_view name, const std::string& target) {
  if (mount(path(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  // Recorded only after a successful mount, so TearDown unmounts just what this test put there.
  mounts_.push_back(target);
  return true;
}

}  // namespace e2e
