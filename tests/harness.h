// harness.h -- the end-to-end harness: runs the real jotterd inside private
// network, UTS and mount namespaces, with a pty as its console, and lets a
// test talk to it and wait (with deadlines) for what it writes.
//
// A typical test:
//
//   using StartupTest = e2e::SandboxTest;     // fresh namespaces per test
//   TEST_F(StartupTest, Example) {
//     writefile("syslog.conf", "*.err\t/CON\n");   // optional configuration
//     ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));  // -p/-f/-i in the temp dir
//     ASSERT_TRUE(jd.waitready());                  // PID file holds the pid
//     ASSERT_TRUE(jd.sendlocal("<27>backup failed"));
//     ASSERT_TRUE(jd.waitconsole("backup failed\r\n"));
//     EXPECT_EQ(jd.stop(), 0);                      // SIGTERM, exit status
//   }
//
// SandboxTest::SetUp skips the test (GTEST_SKIP) when the namespaces cannot
// be made; TearDown prints the daemon's outputs when the test failed.
//
// Forwarding between hosts: a PeerNs is a second network and UTS namespace
// joined to the test's own by a veth pair (test side 10.7.0.1/24 on
// "vjot0", peer side 10.7.0.2/24 on "vjot1" by default). Start a daemon
// inside it with Daemon::start(args, opts) where opts.peer = &peer, send
// to it with sendudp(bytes, "10.7.0.2", "10.7.0.1"), and catch what a
// daemon forwards to the peer with a UdpSink opened in the peer
// (sink.open("10.7.0.2", 514, &peer)). The mount namespace, so /etc/hosts,
// is shared by both sides; the local socket is reached by its path as usual.
// One PeerNs per test (the interface names and the subnet are fixed).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace e2e {

using Millis = std::chrono::milliseconds;
constexpr Millis kWait {10000};  // default deadline of every wait; a loaded machine is slow

// Names every test gives the daemon, inside its temp dir (the daemon's cwd).
constexpr const char* kSocketName = "log.sock";
constexpr const char* kConfigName = "syslog.conf";
constexpr const char* kPidName = "jotterd.pid";

// The usage text of jotterd, exactly.
constexpr std::string_view kUsage =
    "usage: jotterd [-d] [-H] [-l] [-f config_file] [-i pid_file] [-m mark_interval] "
    "[-n num_logs] [-p log_socket] [-Q spool_kib] [-s size_log] [-S spool_dir]\n";

// Exit results of Daemon::waitexit/stop: the exit status 0..255, or
// killedby(sig) when a signal ended the process, or kRunning when it was
// still running at the deadline (or was never started).
constexpr int kRunning = -1;
constexpr int killedby(int sig) { return 256 + sig; }

// {"-p", kSocketName, "-f", kConfigName, "-i", kPidName} followed by extra;
// a later option of the same letter overrides (the daemon keeps the last).
std::vector<std::string> stdargs(std::initializer_list<std::string> extra = {});

// Polls cond every few milliseconds until it is true or timeout has passed.
bool waituntil(const std::function<bool()>& cond, Millis timeout = kWait);

// Whole-file helpers: readfile, writefile (support.h), and these.
using ::readfile;
using ::writefile;
bool fileexists(const std::string& path);
bool waitfiletext(const std::string& path, std::string_view text, Millis timeout = kWait);

// Splits text into console (terminal) entries, each "YYYY-MM-DD HH.MM.SS
// text\r\n"; nullopt when text is not wholly a sequence of such entries.
struct Entry {
  std::string stamp;  // the 19 timestamp characters
  time_t when;        // stamp read back as local time
  std::string text;
};
std::optional<std::vector<Entry>> ttyentries(std::string_view text);

// A temp directory (under $TMPDIR or /tmp), removed with its contents on
// destruction unless keep() was called.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;  // path of a name inside
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A second network + UTS namespace joined to the caller's by a veth pair.
class PeerNs {
 public:
  PeerNs() = default;
  ~PeerNs();
  PeerNs(const PeerNs&) = delete;
  PeerNs& operator=(const PeerNs&) = delete;
  // Makes the namespaces (host name hostname), the pair and the addresses
  // (prefix length 24), brings both ends and the peer's lo up. The caller
  // stays in its own namespaces. false with error() set on failure.
  bool make(const std::string& hostname, const std::string& ownaddr = "10.7.0.1",
            const std::string& peeraddr = "10.7.0.2");
  int netfd() const { return netfd_; }
  int utsfd() const { return utsfd_; }
  const std::string& error() const { return error_; }

 private:
  int netfd_ = -1;
  int utsfd_ = -1;
  std::string error_;
};

// Runs argv (argv[0] looked up in PATH), in peer's network namespace when
// peer is given; true when it exits 0. Its stdout+stderr go to *output.
bool runprogram(const std::vector<std::string>& argv, const PeerNs* peer = nullptr,
                std::string* output = nullptr);

// Sends bytes as one UDP datagram to to:port, from the address from (any
// local address when empty), from inside peer's network namespace when
// given. port 0 is the syslog/udp port of the services database (514).
bool sendudp(std::string_view bytes, const std::string& to = "127.0.0.1",
             const std::string& from = "", int port = 0, const PeerNs* peer = nullptr);
int syslogport();  // host byte order

// A UDP socket that collects datagrams, e.g. the ones a daemon forwards.
class UdpSink {
 public:
  UdpSink() = default;
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  bool open(const std::string& addr, int port, const PeerNs* peer = nullptr);
  struct Datagram {
    std::string bytes;
    std::string from;  // dotted quad of the sender
    int fromport;
  };
  std::optional<Datagram> receive(Millis timeout = kWait);

 private:
  int fd_ = -1;
};

// Options of Daemon::start beyond the arguments.
struct StartOptions {
  std::vector<std::string> env;  // extra "NAME=value" entries of the environment
  const PeerNs* peer = nullptr;  // run inside the peer's network and UTS namespaces
  bool ownnetns = false;         // child takes a fresh net ns of its own when it can
                                 // (guard for runs outside a sandbox)
  // Sockets handed over as a service manager does: descriptors 3, 4, ... in
  // the child, with LISTEN_FDS their count and LISTEN_PID the child's pid.
  std::vector<int> passfds;
  // LISTEN_FDS when it is to count more than passfds; the descriptors
  // counted beyond them are not open in the child.
  int listenfds = -1;
  // A program that runs the daemon (argv before JOTTERD_BIN and its
  // arguments), looked up in PATH; it must exec the daemon in its place.
  std::vector<std::string> wrapper;
};

// One jotterd process, its pty console and its captured stdout/stderr.
// Relative names (socket, PID file, files) are taken inside dir.
class Daemon {
 public:
  explicit Daemon(std::string dir = "", std::string tag = "jotterd");
  ~Daemon();  // kills and reaps a daemon still running
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  void setdir(std::string dir) { dir_ = std::move(dir); }

  // Spawns JOTTERD_BIN args... with cwd dir, stdout and stderr into the
  // files <tag>.stdout and <tag>.stderr of dir, stdin /dev/null, a session
  // of its own, and JOTTERD_CONSOLE naming a fresh pty slave (raw mode).
  bool start(const std::vector<std::string>& args, const StartOptions& opts = {});
  // Ready: the PID file (last -i argument) holds "<pid>\n". false at the
  // deadline or when the process ended first.
  bool waitready(Millis timeout = kWait);
  pid_t pid() const { return pid_; }
  bool running();

  // Input. sendlocal goes to the local socket (last -p argument).
  bool sendlocal(std::string_view bytes);
  bool sendudp(std::string_view bytes, const std::string& from = "");
  void signal(int sig);

  // Console: everything that arrived on the pty so far.
  const std::string& console();
  void clearconsole();  // forget what arrived so far
  bool waitconsole(std::string_view text, Millis timeout = kWait);

  std::string stdouttext() const;
  std::string stderrtext() const;
  bool waitstdout(std::string_view text, Millis timeout = kWait);

  // End: the exit result (see kRunning, killedby). stop sends SIGTERM first.
  int waitexit(Millis timeout = kWait);
  int stop(Millis timeout = kWait);
  void kill();  // SIGKILL and reap; no-op when not running

  // Open descriptors of the running daemon (/proc/PID/fd), -1 if unknown.
  int fdcount() const;

  std::string path(std::string_view name) const;  // name inside dir (absolute stays)
  std::string socketpath() const;                 // path of the local socket
  std::string pidpath() const;                    // path of the PID file
  std::string report();  // args, state, stdout, stderr, console: for failures

 private:
  void drainconsole();
  std::string lastoption(char letter, const char* fallback) const;

  std::string dir_;
  std::string tag_;
  std::vector<std::string> args_;
  const PeerNs* peer_ = nullptr;  // namespaces the daemon runs in, when not the test's
  pid_t pid_ = -1;
  int result_ = kRunning;  // once reaped
  int master_ = -1;        // pty master: the test's end of the console
  int slave_ = -1;         // kept open so nothing is lost and reads see no EIO
  std::string slavename_;
  std::string console_;
};

// Fixture: each test gets a temp dir and fresh network and UTS namespaces
// (lo up, host name "<test name>.jotter.test", its own /etc/hosts and an
// empty /etc/resolv.conf bind-mounted in a private mount namespace that the
// process enters once). The caller's namespaces come back in TearDown.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& dir() const { return tmp_.path(); }
  std::string path(std::string_view name) const { return tmp_ / name; }
  bool writefile(std::string_view name, std::string_view content) const;
  std::string readfile(std::string_view name) const;

  const std::string& hostname() const { return host_; }  // full host name
  std::string shorthost() const;                         // up to the first dot
  bool sethostname(const std::string& name);             // in this test's UTS ns
  bool writehosts(std::string_view text);                // replaces /etc/hosts
  // Binds the file name of dir() over target, an existing file, for the
  // rest of the test (the mount namespace is private).
  bool bindover(std::string_view name, const std::string& target);

  Daemon jd;  // the test's daemon, in dir(); more may be made with Daemon(dir(), tag)

 private:
  TempDir tmp_;
  std::string host_;
  bool entered_ = false;
  std::vector<std::string> mounts_;
};

}  // namespace e2e
