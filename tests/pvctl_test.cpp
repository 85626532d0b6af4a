// End-to-end tests of pvctl: the built client run as a child process against
// a small scripted control socket server in a private temporary directory.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ==== Limits, texts and waiting ============================================

constexpr int kWaitMs = 10000;        // longest wait for one step of a test, ms
constexpr int kSetupFailed = 125;     // exit status of a child whose set-up failed
constexpr size_t kNameMax = 107;      // longest socket name the client takes, characters
constexpr size_t kCommandMax = 1023;  // longest command the client takes, characters
constexpr char kSetupMark[] = "child set-up failed";  // stderr text of such a child

const std::string kConnectMsg =
    "Error: connect()\nCheck option ControlSocketName in Postvane configfile and restart Postvane";
const std::string kSocketMsg = "Error: socket()\nInstall please TCP/IP\n;-)";
const std::string kNameMsg =
    "Error: socket name too long\nA local socket name has at most 107 characters";
const std::string kCommandMsg = "Error: command too long\nA command has at most 1023 characters";
const std::string kStreamMsg =
    "Error: fdopen()\nNo stream on the connected socket, the command was not sent";

using Clock = std::chrono::steady_clock;

Clock::time_point deadline() { return Clock::now() + std::chrono::milliseconds(kWaitMs); }

int msleft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd shows one of events or the deadline passes: 1 ready,
// 0 timed out, -1 on error.
int waitfd(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, msleft(until));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n;
  }
}

std::string usagetext(const std::string& prog) {
  return "Usage: " + prog + " <SocketStream> [Command]\nExample: " + prog +
         " \\socket\\postvane HELP";
}

// ==== The scripted server ==================================================

// A control socket that takes one connection, records every byte the client
// sends until the client hangs up, and answers the first line with a script.
class Server {
 public:
  enum Mode {
    kAnswer,  // read up to the first line feed, send the reply, read to the end
    kHangUp,  // close the connection at once, reading nothing
  };

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    finish();
    if (lfd_ >= 0) close(lfd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Binds and listens on path; -1 with errno on failure.
  int listen(const std::string& path) {
    sockaddr_un addr = {};
    if (path.size() >= sizeof addr.sun_path) return errno = ENAMETOOLONG, -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0) return -1;
    if (bind(lfd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return -1;
    path_ = path;
    return ::listen(lfd_, 8);
  }

  // Serves one connection in a thread of its own.
  void serve(const std::string& reply, Mode mode = kAnswer) {
    reply_ = reply;
    mode_ = mode;
    thread_ = std::thread([this] { run(); });
  }

  // Waits for the served connection to end; returns what the client sent.
  const std::string& finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  // Takes one connection from the test's own thread and closes it at once.
  bool hangup() {
    if (waitfd(lfd_, POLLIN, deadline()) != 1) return false;
    int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

  // Whether a connection waits unaccepted: a client that connected has left
  // one queued by the time its process has ended.
  bool pending() const { return waitfd(lfd_, POLLIN, Clock::now()) == 1; }
  bool accepted() const { return accepted_; }

 private:
  void run() {
    auto until = deadline();
    if (waitfd(lfd_, POLLIN, until) != 1) return;
    int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    accepted_ = true;
    if (mode_ == kAnswer) {
      take(c, until, true);
      give(c, until);
      shutdown(c, SHUT_WR);
      take(c, until, false);
    }
    close(c);
  }

  // Appends what the client sends, until its first line feed when toline,
  // else until it hangs up.
  void take(int c, Clock::time_point until, bool toline) {
    char buf[4096];
    while (!(toline && received_.find('\n') != std::string::npos)) {
      if (waitfd(c, POLLIN, until) != 1) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      received_.append(buf, static_cast<size_t>(n));
    }
  }

  void give(int c, Clock::time_point until) {
    size_t off = 0;
    while (off < reply_.size()) {
      if (waitfd(c, POLLOUT, until) != 1) return;
      ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int lfd_ = -1;
  std::string path_;
  std::string reply_;
  Mode mode_ = kAnswer;
  std::string received_;
  bool accepted_ = false;
  std::thread thread_;
};

// ==== Running the client ===================================================

// Work a child does between fork and exec; only async-signal-safe calls.
// Returns -1 when it cannot be done, so that the test can skip.
using Prepare = int (*)();

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
  int err = -1;  // read end of the child's standard error
};

struct Result {
  std::string out;
  std::string err;
  bool exited = false;  // ended by exit, not by a signal
  int status = -1;      // exit status, or the signal that ended it
  bool setupfailed() const { return exited && status == kSetupFailed && err == kSetupMark; }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << (r.exited ? "exit " : "signal ") << r.status << ", " << r.out.size()
            << " bytes out, stderr \"" << r.err << "\"";
}

// Starts pvctl with argv (its own argv[0] included) in directory cwd, with
// the default SIGPIPE disposition and no blocked signals whatever the test
// process has set.
Child spawn(const std::vector<std::string>& argv, const std::string& cwd, Prepare prep) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2], err[2];
  Child ch;
  if (pipe2(out, O_CLOEXEC) < 0) return ch;
  if (pipe2(err, O_CLOEXEC) < 0) {
    close(out[0]), close(out[1]);
    return ch;
  }
  ch.pid = fork();
  if (ch.pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        chdir(cwd.c_str()) < 0)
      _exit(kSetupFailed + 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (prep != nullptr && prep() < 0) {
      (void)!write(2, kSetupMark, sizeof kSetupMark - 1);
      _exit(kSetupFailed);
    }
    execv(PVCTL_BIN, args.data());
    _exit(kSetupFailed + 2);
  }
  close(out[1]);
  close(err[1]);
  if (ch.pid < 0) {
    close(out[0]), close(err[0]);
    return ch;
  }
  ch.out = out[0];
  ch.err = err[0];
  return ch;
}

// Reads the child's output to its end and reaps it; a child that outlasts
// the deadline is killed and reported as ended by SIGKILL.
Result collect(Child& ch) {
  Result r;
  auto until = deadline();
  char buf[65536];
  pollfd p[2] = {{ch.out, POLLIN, 0}, {ch.err, POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    int n = poll(p, 2, msleft(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        into[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
      }
    }
  }
  bool late = p[0].fd >= 0 || p[1].fd >= 0;
  for (auto& fd : p)
    if (fd.fd >= 0) close(fd.fd);
  if (late) kill(ch.pid, SIGKILL);
  int st = 0;
  while (waitpid(ch.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
  return r;
}

Result runpvctl(const std::vector<std::string>& argv, const std::string& cwd,
                Prepare prep = nullptr) {
  Child ch = spawn(argv, cwd, prep);
  if (ch.pid < 0) return Result {};
  return collect(ch);
}

// ==== Faults injected into the child =======================================

// Makes every call of system call nr whose argument argidx has the low 32
// bits argval fail with err; argidx -1 matches every call of nr.
int deny(long nr, int argidx, unsigned argval, int err) {
  constexpr unsigned kLow = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;  // low half offset
  unsigned nroff = offsetof(seccomp_data, nr);
  unsigned argoff = argidx < 0 ? nroff
                               : static_cast<unsigned>(offsetof(seccomp_data, args)) +
                                     8u * static_cast<unsigned>(argidx) + kLow;
  if (argidx < 0) argval = static_cast<unsigned>(nr);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nroff),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argoff),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argval, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & 0xffff)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog));
}

int denysocket() { return deny(SYS_socket, -1, 0, EAFNOSUPPORT); }

// The C library opens a stream on a descriptor only after asking the
// descriptor for its access mode; refusing that question refuses the stream.
int denystream() { return deny(SYS_fcntl, 1, F_GETFL, EMFILE); }

int traceme() { return static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }

// Lets a traced child run until it returns from its first connect call and
// leaves it stopped there. 1 stopped there, 0 tracing is not possible here,
// -1 the child did something else.
int stopafterconnect(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return -1;  // the stop at exec
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) < 0)
    return 0;
  bool inconnect = false;
  for (int stops = 0; stops < 100000; stops++) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) < 0) return -1;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return -1;
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return 0;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) inconnect = info.entry.nr == SYS_connect;
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && inconnect) return info.exit.rval == 0 ? 1 : -1;
  }
  return -1;
}

// ==== Fixture ==============================================================

class PvctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // Path of name inside the test directory, or name itself when absolute.
  std::string at(const std::string& name) const {
    return name.empty() || name[0] != '/' ? dir_ + "/" + name : name;
  }
  // The longest socket name the client takes: the test directory and a
  // file name that fill 107 characters.
  std::string longest() const { return dir_ + "/" + std::string(kNameMax - dir_.size() - 1, 's'); }

  void listen(Server& srv, const std::string& name) {
    ASSERT_EQ(srv.listen(at(name)), 0) << at(name) << ": " << strerror(errno);
  }
  Result run(const std::vector<std::string>& argv, Prepare prep = nullptr) {
    return runpvctl(argv, dir_, prep);
  }
  void keep(const std::string& path) { files_.push_back(path); }

  std::string dir_;
  std::vector<std::string> files_;  // made by a test, removed at its end
};

// ==== Command line =========================================================

TEST_F(PvctlTest, NoArgumentsPrintUsageWithNameAsInvoked) {
  const std::string names[] = {PVCTL_BIN, "pvctl", "tools/ctl client", ""};
  for (const auto& name : names) {
    SCOPED_TRACE("argv[0] \"" + name + "\"");
    Result r = run({name});
    EXPECT_EQ(r.out, usagetext(name));
    EXPECT_TRUE(r.exited && r.status == 255) << r;
    EXPECT_EQ(r.err, "");
  }
}

// Which command goes out for each shape of the command line; "@" stands for
// the socket name.
TEST_F(PvctlTest, ArgumentsChooseTheCommand) {
  const std::string big(kCommandMax, 'C');
  const struct {
    int line;
    std::vector<std::string> args;
    std::string sent;
  } cases[] = {
      {__LINE__, {"@"}, "HELP\n"},
      {__LINE__, {"@", "STATUS"}, "STATUS\n"},
      {__LINE__, {"@", "SHOW  QUEUE now "}, "SHOW  QUEUE now \n"},
      {__LINE__, {"@", "a\tb\rc\xe9\x80"}, "a\tb\rc\xe9\x80\n"},
      {__LINE__, {"@", ""}, "\n"},
      {__LINE__, {"@", big}, big + "\n"},
      {__LINE__, {"@", "STATUS", "extra"}, "HELP\n"},
      {__LINE__, {"@", "STATUS", "a", "b"}, "HELP\n"},
      {__LINE__, {"@", "", ""}, "HELP\n"},
      {__LINE__, {"@", big + big, "ignored, so never refused"}, "HELP\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Server srv;
    listen(srv, "ctl");
    srv.serve("200 OK\n");
    std::vector<std::string> argv = {"pvctl"};
    for (const auto& a : c.args) argv.push_back(a == "@" ? at("ctl") : a);
    Result r = run(argv);
    EXPECT_EQ(srv.finish(), c.sent);
    EXPECT_EQ(r.out, "200 OK\n");
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.err, "");
  }
}

// The socket name reaches the address unchanged: relative, with literal
// backslashes, and at the longest length that fits.
TEST_F(PvctlTest, SocketNameIsUsedUnchanged) {
  const std::string names[] = {"ctl", "\\socket\\postvane", "a b", at("abs"), longest()};
  for (const auto& name : names) {
    SCOPED_TRACE("socket name \"" + name + "\"");
    Server srv;
    listen(srv, name);
    srv.serve("ok\n");
    Result r = run({"pvctl", name});
    EXPECT_EQ(srv.finish(), "HELP\n");
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(r.exited && r.status == 0) << r;
  }
}

// ==== Refused arguments ====================================================

// A name or command that does not fit is refused before any socket exists.
// Each name starts with the 107 characters of a listening socket's name, so
// a client that cut it would connect there.
TEST_F(PvctlTest, OverlongArgumentsAreRefusedNotCut) {
  const std::string name = longest();
  const struct {
    int line;
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {__LINE__, {name + "x"}, kNameMsg},
      {__LINE__, {name + "x", "STATUS"}, kNameMsg},
      {__LINE__, {name + std::string(2000, 'x')}, kNameMsg},
      {__LINE__, {name + "x", std::string(2000, 'C')}, kNameMsg},
      {__LINE__, {name, std::string(kCommandMax + 1, 'C')}, kCommandMsg},
      {__LINE__, {name, std::string(5000, 'C')}, kCommandMsg},
  };
  Server srv;
  listen(srv, name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv = {"pvctl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    EXPECT_EQ(r.out, c.msg);
    EXPECT_TRUE(r.exited && r.status == 255) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(srv.pending()) << "the client connected";
  }
}

// ==== Failures before the connection =======================================

TEST_F(PvctlTest, NoServerGivesConnectMessage) {
  int fd = open(at("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  keep(at("plain"));
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  ASSERT_GE(s, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at("idle").c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  keep(at("idle"));

  const std::string names[] = {"missing", at("missing"), "plain", "idle", "", dir_};
  for (const auto& name : names) {
    SCOPED_TRACE("socket name \"" + name + "\"");
    Result r = run({"pvctl", name, "STATUS"});
    EXPECT_EQ(r.out, kConnectMsg);
    EXPECT_TRUE(r.exited && r.status == 255) << r;
    EXPECT_EQ(r.err, "");
  }
  close(s);
}

TEST_F(PvctlTest, SocketFailureGivesInstallMessage) {
  Result r = run({"pvctl", at("ctl")}, denysocket);
  if (r.setupfailed()) GTEST_SKIP() << "cannot filter system calls here";
  EXPECT_EQ(r.out, kSocketMsg);
  EXPECT_TRUE(r.exited && r.status == 255) << r;
  EXPECT_EQ(r.err, "");
}

// ==== After the connection =================================================

// Without a stream the client sends nothing and says so with status 255, so
// that a caller never takes the command as delivered.
TEST_F(PvctlTest, NoStreamSendsNothing) {
  Server srv;
  listen(srv, "ctl");
  srv.serve("never read\n");
  Result r = run({"pvctl", at("ctl"), "STATUS"}, denystream);
  const std::string& sent = srv.finish();
  if (r.setupfailed()) GTEST_SKIP() << "cannot filter system calls here";
  if (sent == "STATUS\n") GTEST_SKIP() << "this C library opens a stream without asking";
  EXPECT_TRUE(srv.accepted());
  EXPECT_EQ(sent, "");
  EXPECT_EQ(r.out, kStreamMsg);
  EXPECT_TRUE(r.exited && r.status == 255) << r;
  EXPECT_EQ(r.err, "");
}

TEST_F(PvctlTest, ServerClosingWithoutReplyGivesNothingAndZero) {
  const Server::Mode modes[] = {Server::kAnswer, Server::kHangUp};
  for (auto mode : modes) {
    SCOPED_TRACE(mode == Server::kAnswer ? "reads the command" : "hangs up at once");
    Server srv;
    listen(srv, "ctl");
    srv.serve("", mode);
    Result r = run({"pvctl", at("ctl")});
    srv.finish();
    EXPECT_TRUE(srv.accepted());
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.err, "");
  }
}

// Regression: a server that hung up before the command went out killed the
// client with SIGPIPE instead of letting it end quietly with status 0. The
// client is held just after its connect while the server hangs up.
TEST_F(PvctlTest, HangUpBeforeCommandIsSentEndsQuietly) {
  Server srv;
  listen(srv, "ctl");
  Child ch = spawn({"pvctl", at("ctl"), "STATUS"}, dir_, traceme);
  ASSERT_GT(ch.pid, 0);
  int stopped = stopafterconnect(ch.pid);
  if (stopped != 1) {
    kill(ch.pid, SIGKILL);
    Result r = collect(ch);
    if (stopped == 0 || r.setupfailed()) GTEST_SKIP() << "cannot trace system calls here";
    FAIL() << "the client never connected: " << r;
  }
  EXPECT_TRUE(srv.hangup());
  ASSERT_EQ(ptrace(PTRACE_DETACH, ch.pid, nullptr, nullptr), 0) << strerror(errno);
  Result r = collect(ch);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r;
  EXPECT_EQ(r.err, "");
}

std::string randombytes(size_t n) {
  std::mt19937 gen(20240611);
  std::string s(n, '\0');
  for (auto& b : s) b = static_cast<char>(gen() & 0xff);
  return s;
}

// The reply reaches standard output byte for byte: carriage returns, bytes
// above 127, NULs, pieces at and around the 1023-byte read, a last line
// without a line feed, and more than the socket buffers hold.
TEST_F(PvctlTest, ReplyReachesStandardOutputByteForByte) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string reply;
  } cases[] = {
      {"lines", "250-first\r\n250-second\n250 last\n"},
      {"no final line feed", "one\ntwo"},
      {"lone line feeds", "\n\n\n"},
      {"long lines", std::string(1022, 'a') + "\n" + std::string(1023, 'b') + "\n" +
                         std::string(1024, 'c') + "\n" + std::string(5000, 'd') + "\nend\n"},
      {"high bytes", "caf\xc3\xa9 \x80\xfe\xff\n\xa0\n"},
      {"NULs", "\0at start\nmid\0dle\0\0\n\r\r\n\0\0\0\nends with NUL\0"s},
      {"NUL past a long piece", std::string(1500, 'e') + "\0tail\n"s},
      {"random 256 KiB", randombytes(256 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server srv;
    listen(srv, "ctl");
    srv.serve(c.reply);
    Result r = run({"pvctl", at("ctl"), "SHOW"});
    EXPECT_EQ(srv.finish(), "SHOW\n");
    EXPECT_EQ(r.out.size(), c.reply.size());
    EXPECT_TRUE(r.out == c.reply) << "output differs from the reply";
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
