// peername_test.cpp -- naming UDP senders and resolving forward targets:
// "???" for addresses of another family, and, in a child with private
// network, UTS and mount namespaces, a hosts file of its own and at times
// a name server of the test's, how names lose the local domain, how long
// they are kept, how a datagram waits aside for its sender's name without
// holding anyone, and where late answers go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nameserver.h"
#include "platform.h"
#include "testutil.h"

namespace {

sockaddr_in address(const char* quad, sa_family_t family = AF_INET) {
  sockaddr_in sin {};
  inet_pton(AF_INET, quad, &sin.sin_addr);
  sin.sin_family = family;
  sin.sin_port = htons(514);
  return sin;
}

int64_t realms() { return testdns::nowms(); }  // the real clock, whatever the daemon's says

// The lines of the trace that naming writes.
std::string namingtrace(const std::string& trace) {
  std::string out;
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    if (line.rfind("cvthname(", 0) == 0 || line.rfind("Host name for your address", 0) == 0 ||
        line == "Malformed from address")
      out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The daemon's side of UDP datagrams: a file that takes everything, with
// the sender's host in each entry (-H), and the loop's part of naming.
struct Remote {
  std::string log;

  explicit Remote(const std::string& path) : log(path) {
    hostinentry = 1;
    addfile(path);
  }

  // "<13>text" from quad, handed on as the receive loop does.
  static void send(const char* quad, const std::string& text, sa_family_t family = AF_INET) {
    char buf[kMsgMax + 1];
    int len = snprintf(buf, sizeof buf, "<13>%s", text.c_str());
    sockaddr_in from = address(quad, family);
    takeremote(&from, buf, len, true);
  }

  // The host of the entry whose text is text; "" while there is none.
  std::string hostof(const std::string& text) const {
    std::string all = readfile(log);
    size_t at = all.find(" " + text + "\n");
    if (at == std::string::npos) return "";
    size_t begin = all.rfind('\n', at);
    begin = begin == std::string::npos ? kStampLen + 1 : begin + 1 + kStampLen + 1;
    return begin <= at ? all.substr(begin, at - begin) : "";
  }
  bool filed(const std::string& text) const { return !hostof(text).empty(); }

  // The loop's part of naming until cond holds: a wait on the answers'
  // descriptors, bounded by what waits aside, and what came served. False
  // when timeoutms (real time) passed first.
  static bool serveuntil(const std::function<bool()>& cond, int timeoutms = 5000) {
    for (int64_t end = realms() + timeoutms; !cond();) {
      if (realms() >= end) return false;
      fd_set set;
      FD_ZERO(&set);
      int waitms = 50;
      int top = watchnames(&set, -1, &waitms);
      timeval tv {0, waitms * 1000};
      if (select(top + 1, &set, nullptr, nullptr, &tv) <= 0) FD_ZERO(&set);
      servenames(&set);
    }
    return true;
  }
};

// One datagram from quad with text, served until it is filed: its host and
// what naming traced.
struct Named {
  std::string host;
  std::string trace;
};

// The host routing was given for text, as its trace shows it (whole,
// where an entry keeps 120 characters); "" when it is not there.
std::string tracedhost(const std::string& trace, const std::string& text) {
  size_t at = trace.find(", msg " + text + "\n");
  size_t from = trace.rfind(", from ", at);
  if (at == std::string::npos || from == std::string::npos) return "";
  return trace.substr(from + 7, at - from - 7);
}

Named nameof(Remote& r, const char* quad, const std::string& text) {
  StdoutCapture cap;
  Remote::send(quad, text);
  Remote::serveuntil([&] { return r.filed(text); });
  std::string trace = cap.text();
  return {debug ? tracedhost(trace, text) : r.hostof(text), namingtrace(trace)};
}

class PeerNameTest : public ::testing::Test {
 protected:
  void SetUp() override { resetdaemon(); }
  void TearDown() override {
    resetdaemon();
    g_fixedmono = 0;
  }
  TempDir tmp;
};

// ==== Without a lookup =====================================================

// An address of another family is "???" and never looked up; the trace
// shows its bytes as unsigned numbers first.
TEST_F(PeerNameTest, OtherFamilyIsUnknownAndTracesItsDottedQuad) {
  struct Row {
    const char* quad;
    sa_family_t family;
  };
  constexpr Row kRows[] = {
      {"10.0.0.1", AF_INET6}, {"255.255.255.255", AF_UNSPEC}, {"128.0.200.9", AF_UNIX}};
  Remote r(tmp.file("all"));
  debug = 1;
  int n = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.quad);
    const std::string text = "ping " + std::to_string(++n);
    StdoutCapture cap;
    Remote::send(row.quad, text, row.family);
    EXPECT_EQ(namingtrace(cap.text()),
              std::string("cvthname(") + row.quad + ")\nMalformed from address\n");
    EXPECT_EQ(r.hostof(text), "???") << "filed at once";
  }
  debug = 0;
  StdoutCapture cap;
  Remote::send("10.0.0.1", "quiet", AF_INET6);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(r.hostof("quiet"), "???");
}

// ==== In private namespaces ================================================

bool bindfile(const std::string& from, const char* onto) {
  return mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0;
}

// Namespaces of the child's own, so that nothing reaches a real name
// server: hosts as the hosts file, and when nameserver is given, the name
// server that resolv.conf names (127.0.0.53, after the hosts file). ""
// when all is set, else "SKIP why".
std::string sandbox(const TempDir& tmp, const std::string& hosts, bool nameserver,
                    const std::string& options = "") {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0)
    return std::string("SKIP cannot make namespaces: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("SKIP cannot make / private: ") + strerror(errno);
  if (nameserver && system("ip link set lo up") != 0) return "SKIP cannot bring lo up";
  writefile(tmp.file("hosts"), hosts);
  writefile(tmp.file("resolv.conf"), nameserver ? "nameserver 127.0.0.53\n" + options : "");
  writefile(tmp.file("nsswitch.conf"), nameserver ? "hosts: files dns\n" : "hosts: files\n");
  if (!bindfile(tmp.file("hosts"), "/etc/hosts") ||
      !bindfile(tmp.file("resolv.conf"), "/etc/resolv.conf") ||
      !bindfile(tmp.file("nsswitch.conf"), "/etc/nsswitch.conf"))
    return std::string("SKIP cannot bind the test's resolver files: ") + strerror(errno);
  snprintf(localdomain, sizeof localdomain, "office.lan");
  // The child's trace goes to a file of its own, not to the test's output.
  int fd = open(tmp.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  fflush(stdout);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  return "";
}

// A name server at the address resolv.conf names that takes every query
// and answers none (its socket stays open for the child's life). "" when
// it is there, else "SKIP why".
std::string silentnameserver() {
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ns = address("127.0.0.53");
  ns.sin_port = htons(53);
  if (bind(silent, reinterpret_cast<sockaddr*>(&ns), sizeof ns) != 0)
    return std::string("SKIP no silent name server: ") + strerror(errno);
  return "";
}

// Runs fn in a child (namespaces are made there, never in the test
// process) and gives what it wrote.
template <typename Fn>
std::string inchild(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return "SKIP no pipe";
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return "SKIP no fork";
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child status " + std::to_string(status);
  return out;
}

// What a child found: lines "what\tvalue", line ends in a value written as
// ';'.
struct Findings {
  std::string out;
  void note(const std::string& what, std::string value) {
    for (char& c : value)
      if (c == '\n') c = ';';
    out += what + "\t" + value + "\n";
  }
};

std::map<std::string, std::string> findings(const std::string& out) {
  std::map<std::string, std::string> m;
  for (size_t at = 0; at < out.size();) {
    size_t tab = out.find('\t', at);
    size_t end = out.find('\n', at);
    if (tab == std::string::npos || end == std::string::npos || tab > end) break;
    m[out.substr(at, tab - at)] = out.substr(tab + 1, end - tab - 1);
    at = end + 1;
  }
  return m;
}

// The child's findings; the test is skipped where the child could not
// make its namespaces.
#define CHILD_FINDINGS(f, ...)                                     \
  std::string out_ = inchild(__VA_ARGS__);                         \
  if (out_.rfind("SKIP ", 0) == 0) GTEST_SKIP() << out_.substr(5); \
  ASSERT_NE(out_.rfind("child status ", 0), 0u) << out_;           \
  SCOPED_TRACE(out_);                                              \
  auto f = findings(out_)

const std::string kLong200(200, 'h');
const std::string kLong300(300, 'h');

// The hosts file of the child: official names first, one alias.
const std::string kHosts =
    "127.0.0.7 pc7.office.lan alias.other.lan\n"
    "127.0.0.8 pc7.lab.office.lan\n"
    "127.0.0.9 pc7.OFFICE.LAN\n"
    "127.0.0.11 pc7\n"
    "127.0.0.12 pc7.\n"
    "127.0.0.13 pc7.office.lan.evil\n"
    "127.0.0.14 pc7.xoffice.lan\n"
    "127.0.0.15 " +
    kLong200 +
    ".office.lan\n"
    "127.0.0.16 " +
    kLong300 + ".office.lan\n";

struct LookupCase {
  const char* localdomain;
  const char* quad;
  std::string host;  // the quad itself when there is no entry
};

const LookupCase kLookups[] = {
    {"office.lan", "127.0.0.7", "pc7"},
    {"office.lan", "127.0.0.8", "pc7.lab.office.lan"},
    {"office.lan", "127.0.0.9", "pc7.OFFICE.LAN"},
    {"office.lan", "127.0.0.11", "pc7"},
    {"office.lan", "127.0.0.12", "pc7."},
    {"office.lan", "127.0.0.13", "pc7.office.lan.evil"},
    {"office.lan", "127.0.0.14", "pc7.xoffice.lan"},
    {"office.lan", "127.0.0.15", kLong200},
    {"office.lan", "127.0.0.16", kLong300},
    {"office.lan", "127.0.0.10", "127.0.0.10"},
    {"office.lan", "192.0.2.7", "192.0.2.7"},
    {"office.lan", "198.51.100.200", "198.51.100.200"},
    {"OFFICE.LAN", "127.0.0.9", "pc7"},
    {"OFFICE.LAN", "127.0.0.7", "pc7.office.lan"},
    {"", "127.0.0.12", "pc7"},
    {"", "127.0.0.7", "pc7.office.lan"},
    {"", "127.0.0.11", "pc7"},
};

// Every row (the daemon's clock stands still, so each datagram waits for
// its answer, however slow the machine), and the last address again after
// its entry appears: still the name learned, until a reload forgets it.
TEST_F(PeerNameTest, ResolvedNameLosesExactlyTheLocalDomain) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, kHosts, false);
    if (!skip.empty()) return skip;
    g_fixedmono = 1'000'000'000'000;
    Remote r(tmp.file("all"));
    debug = 1;
    Findings out;
    int n = 0;
    for (const LookupCase& row : kLookups) {
      snprintf(localdomain, sizeof localdomain, "%s", row.localdomain);
      Named got = nameof(r, row.quad, "row " + std::to_string(n));
      out.note("host " + std::to_string(n), got.host);
      out.note("trace " + std::to_string(n++), got.trace);
    }
    writefile(tmp.file("hosts"), kHosts + "127.0.0.10 pc10.office.lan\n");
    snprintf(localdomain, sizeof localdomain, "office.lan");
    Named kept = nameof(r, "127.0.0.10", "kept");
    out.note("kept", kept.host);
    out.note("kept trace", kept.trace);
    forgetnames();
    out.note("again", nameof(r, "127.0.0.10", "again").host);
    return out.out;
  });
  for (size_t i = 0; i < std::size(kLookups); i++) {
    const LookupCase& row = kLookups[i];
    SCOPED_TRACE(std::string(row.quad) + " with local domain \"" + row.localdomain + "\"");
    bool unknown = row.host == row.quad;
    std::string trace = std::string("cvthname(") + row.quad + ");";
    if (unknown) trace += std::string("Host name for your address (") + row.quad + ") unknown;";
    EXPECT_EQ(f["host " + std::to_string(i)], row.host);
    EXPECT_EQ(f["trace " + std::to_string(i)], trace);
  }
  EXPECT_EQ(f["kept"], "127.0.0.10") << "what was learned is used for a while";
  EXPECT_EQ(f["kept trace"],
            "cvthname(127.0.0.10);Host name for your address (127.0.0.10) unknown;");
  EXPECT_EQ(f["again"], "pc10") << "a reload forgets what was learned";
}

// A name learned is used for a minute without a lookup, and looked up anew
// after it.
TEST_F(PeerNameTest, NamesLearnedAreForgottenAfterAMinute) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, "127.0.0.7 pc7.office.lan\n", false);
    if (!skip.empty()) return skip;
    constexpr int64_t kT = 1'000'000'000'000;
    constexpr int64_t kSecond = 1'000'000'000;
    g_fixedmono = kT;
    Remote r(tmp.file("all"));
    Findings out;
    out.note("first", nameof(r, "127.0.0.7", "first").host);
    writefile(tmp.file("hosts"), "127.0.0.7 pc77.office.lan\n");
    g_fixedmono = kT + 59 * kSecond;
    Remote::send("127.0.0.7", "at 59 s");
    out.note("59 s", r.hostof("at 59 s"));  // at once, or not at all
    g_fixedmono = kT + 61 * kSecond;
    out.note("61 s", nameof(r, "127.0.0.7", "at 61 s").host);
    return out.out;
  });
  EXPECT_EQ(f["first"], "pc7");
  EXPECT_EQ(f["59 s"], "pc7") << "kept for a minute";
  EXPECT_EQ(f["61 s"], "pc77") << "looked up again after it";
}

// A datagram waits aside for an answer that a reload makes stale: that
// answer is not used; the sender is asked about anew, and the datagram
// goes under the name the new hosts file gives.
TEST_F(PeerNameTest, AnswerAskedBeforeAReloadIsNotUsedAfterIt) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, "127.0.0.9 pc9.office.lan\n", false);
    if (!skip.empty()) return skip;
    g_fixedmono = 1'000'000'000'000;
    Remote r(tmp.file("all"));
    Findings out;
    Remote::send("127.0.0.9", "across the reload");
    // The old answer is there, not yet taken, when the reload comes.
    fd_set set;
    FD_ZERO(&set);
    int waitms = -1;
    int top = watchnames(&set, -1, &waitms);
    timeval tv {5, 0};
    out.note("answered", std::to_string(select(top + 1, &set, nullptr, nullptr, &tv)));
    forgetnames();
    writefile(tmp.file("hosts"), "127.0.0.9 pc99.office.lan\n");
    Remote::serveuntil([&] { return r.filed("across the reload"); });
    out.note("host", r.hostof("across the reload"));
    return out.out;
  });
  EXPECT_EQ(f["answered"], "1");
  EXPECT_EQ(f["host"], "pc99");
}

// Each sender's datagrams keep their order while they wait aside and are
// filed together: under the name when it comes, else by the dotted quad
// when the first one's time is up, when the set is full, and at the stop.
// The daemon's clock is the test's, so only the name server's answers and
// the test decide.
TEST_F(PeerNameTest, DatagramsWaitAsideInOrderWithinBounds) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, "127.0.0.41 pc41.office.lan\n", true);
    if (!skip.empty()) return skip;
    testdns::NameServer ns;
    const std::string slow = testdns::ptrname("127.0.0.40");
    if (!ns.start("127.0.0.53", [&](const std::string& name, uint16_t) {
          if (name == slow) return testdns::Reply {300, true, "pc40.office.lan"};
          return testdns::Reply {-1, false, ""};  // never
        }))
      return std::string("SKIP no name server: ") + strerror(errno);
    constexpr int64_t kT = 1'000'000'000'000;
    g_fixedmono = kT;
    Remote r(tmp.file("all"));
    debug = 1;
    Findings out;
    auto order = [&] {
      std::string texts;
      std::string all = readfile(r.log);
      for (size_t at = 0; (at = all.find(" <", at)) != std::string::npos; at++) {
        size_t end = all.find('>', at);
        texts += all.substr(at + 2, end - at - 2) + " ";
      }
      return texts;
    };
    auto mark = [](const std::string& t) { return "<" + t + ">"; };
    // Named in time: a1 and a2 wait for pc40, b1 from a sender the hosts
    // file names goes before them.
    Remote::send("127.0.0.40", mark("a1"));
    Remote::send("127.0.0.41", mark("b1"));
    Remote::send("127.0.0.40", mark("a2"));
    out.note("set aside", std::to_string(r.filed(mark("a1"))));
    Remote::serveuntil([&] { return r.filed(mark("a2")); });
    out.note("named", order() + r.hostof(mark("a1")) + " " + r.hostof(mark("a2")));
    // Time up: the first one's deadline files both, by quad.
    Remote::send("127.0.0.42", mark("c1"));
    g_fixedmono = kT + 5'000'000;
    Remote::send("127.0.0.42", mark("c2"));
    Remote::serveuntil([] { return false; }, 100);
    out.note("before the deadline", std::to_string(r.filed(mark("c1"))));
    g_fixedmono = kT + 10'000'000;
    StdoutCapture cap;
    Remote::serveuntil([&] { return r.filed(mark("c2")); });
    out.note("deadline", r.hostof(mark("c1")) + " " + r.hostof(mark("c2")));
    out.note("deadline trace", namingtrace(cap.text()));
    // A full set: the sender's own go first, then the one that did not fit.
    const int kFit = 64;
    for (int i = 1; i <= kFit; i++) Remote::send("127.0.0.43", mark("d" + std::to_string(i)));
    out.note("full, waiting", std::to_string(!r.filed(mark("d1")) && !r.filed(mark("d64"))));
    Remote::send("127.0.0.44", mark("e1"));  // another sender: no room, at once
    out.note("no room", r.hostof(mark("e1")));
    Remote::send("127.0.0.43", mark("d65"));
    std::string d;
    for (int i = 1; i <= kFit + 1; i++)
      d += r.hostof(mark("d" + std::to_string(i))) == "127.0.0.43";
    out.note("full", d);
    out.note("full order", order().substr(order().find("e1 ")));
    // The stop: what waits is filed at once, each sender's in the order it
    // came (g1 may have found no helper free, and gone at once).
    Remote::send("127.0.0.45", mark("f1"));
    Remote::send("127.0.0.46", mark("g1"));
    Remote::send("127.0.0.45", mark("f2"));
    int64_t t0 = realms();
    settlenames();
    out.note("stop ms", std::to_string(realms() - t0));
    std::string all = order();
    out.note("stop", std::to_string(all.find("f1 f2 ") != std::string::npos) + " " +
                         r.hostof(mark("f1")) + " " + r.hostof(mark("g1")));
    return out.out;
  });
  EXPECT_EQ(f["set aside"], "0");
  EXPECT_EQ(f["named"], "b1 a1 a2 pc40 pc40");
  EXPECT_EQ(f["before the deadline"], "0");
  EXPECT_EQ(f["deadline"], "127.0.0.42 127.0.0.42");
  EXPECT_EQ(f["deadline trace"],
            "Host name for your address (127.0.0.42) not known in time;"
            "Host name for your address (127.0.0.42) not known in time;");
  EXPECT_EQ(f["full, waiting"], "1");
  EXPECT_EQ(f["no room"], "127.0.0.44");
  EXPECT_EQ(f["full"], std::string(65, '\1'));
  std::string d = "e1 ";
  for (int i = 1; i <= 65; i++) d += "d" + std::to_string(i) + " ";
  EXPECT_EQ(f["full order"], d) << "the one that did not fit comes after the sender's own";
  EXPECT_LT(std::stol(f["stop ms"]), 500) << "10 ms at the most, on a loaded machine more";
  EXPECT_EQ(f["stop"], "1 127.0.0.45 127.0.0.46");
}

// While the local socket never runs dry the loop never waits, and still a
// datagram aside is filed once its time is up: the busy rounds file what
// is due. The daemon's clock is the test's.
TEST_F(PeerNameTest, BusyRoundsFileWhatIsDue) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, "", true);
    if (!skip.empty()) return skip;
    skip = silentnameserver();
    if (!skip.empty()) return skip;
    constexpr int64_t kT = 1'000'000'000'000;
    g_fixedmono = kT;
    Remote r(tmp.file("all"));
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
    int size = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    unixsock = pair[1];
    UdpPeer udp;  // the daemon's UDP socket
    inetsock = udp.fd;
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = address("127.0.0.5");
    from.sin_port = 0;
    bind(tx, reinterpret_cast<sockaddr*>(&from), sizeof from);
    for (int i = 0; i < 300; i++) {
      std::string t = "<13>local " + std::to_string(i);
      send(pair[0], t.data(), t.size(), 0);
    }
    sendto(tx, "<13>remote", 10, 0, reinterpret_cast<const sockaddr*>(&udp.addr), sizeof udp.addr);
    usleep(20000);
    Findings out;
    serveround();
    out.note("aside", std::to_string(!r.filed("remote") && r.filed("local 0")));
    g_fixedmono = kT + 250'000'000;  // no answer has come yet: the first bound
    serveround();
    out.note("filed", std::to_string(r.filed("remote")) + " " + r.hostof("remote"));
    out.note("still busy", std::to_string(!r.filed("local 299")));
    return out.out;
  });
  EXPECT_EQ(f["aside"], "1");
  EXPECT_EQ(f["filed"], "1 127.0.0.5");
  EXPECT_EQ(f["still busy"], "1") << "the loop did not wait";
}

// A name server that takes every query and answers none: no caller is held
// (the first unnamed sender's datagram waits aside, every later one too or
// goes by its quad at once); while that lookup hangs, a sender that the
// hosts file names is named, a target's name resolves and a target written
// as an address needs no lookup; the late answer ("none") comes within the
// resolver's bounded time-out, though resolv.conf asks for the default
// five seconds and two tries, and is used from then on.
TEST_F(PeerNameTest, SilentNameServerHoldsNoCaller) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, "127.0.0.7 pc7.office.lan\n127.0.0.8 pc8.office.lan\n", true);
    if (!skip.empty()) return skip;
    skip = silentnameserver();
    if (!skip.empty()) return skip;
    Remote r(tmp.file("all"));
    debug = 1;
    Findings out;
    out.note("warm", nameof(r, "127.0.0.7", "warm").host);
    startnamer(true);  // the targets' helper is up before the timed part
    // From here on the trace goes to a file that is read as it grows.
    const std::string trace = tmp.file("trace");
    int tracefd = open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(tracefd, STDOUT_FILENO);
    int64_t t0 = realms();
    Remote::send("127.0.0.20", "hanging");
    out.note("first ms", std::to_string(realms() - t0));
    Remote::send("127.0.0.8", "named");
    Remote::serveuntil([&] { return r.filed("named"); });
    out.note("named", r.hostof("named"));
    in_addr a {};
    // A loaded machine may take more than one bound to read the hosts file;
    // twenty bounds are still far less than the hanging lookup takes.
    int got = kNotYet;
    for (int i = 0; i < 20 && got == kNotYet; i++) got = lookuptarget("pc7.office.lan", &a);
    out.note("target", std::to_string(got) + " " + inet_ntoa(a));
    got = lookuptarget("10.1.2.3", &a);
    out.note("numeric", std::to_string(got) + " " + inet_ntoa(a));
    int64_t t1 = realms();
    for (int i = 1; i <= 50; i++)
      Remote::send(("127.0.1." + std::to_string(i)).c_str(), "busy " + std::to_string(i));
    out.note("busy ms", std::to_string(realms() - t1));
    Remote::serveuntil([&] {
      for (int i = 1; i <= 50; i++)
        if (!r.filed("busy " + std::to_string(i))) return false;
      return r.filed("hanging");
    });
    int quads = 0;
    for (int i = 1; i <= 50; i++)
      quads += r.hostof("busy " + std::to_string(i)) == "127.0.1." + std::to_string(i);
    out.note("busy quads", std::to_string(quads));
    out.note("hanging", r.hostof("hanging"));
    const std::string late = "Host name for your address (127.0.0.20) learned late: unknown\n";
    bool learned =
        Remote::serveuntil([&] { return readfile(trace).find(late) != std::string::npos; }, 8000);
    out.note("late ms", std::to_string(realms() - t0));
    out.note("late", std::to_string(learned));
    out.note("trace", namingtrace(readfile(trace)));
    Named again = nameof(r, "127.0.0.20", "again");
    out.note("again", again.host + " " + again.trace);
    return out.out;
  });
  EXPECT_EQ(f["warm"], "pc7");
  EXPECT_LT(std::stol(f["first ms"]), 50) << "nobody waits";
  EXPECT_EQ(f["named"], "pc8") << "a hosts file name while a lookup hangs";
  EXPECT_EQ(f["target"], "0 127.0.0.7") << "targets do not queue behind senders";
  EXPECT_EQ(f["numeric"], "0 10.1.2.3");
  EXPECT_LT(std::stol(f["busy ms"]), 250) << "50 datagrams, none waiting";
  EXPECT_EQ(f["busy quads"], "50");
  EXPECT_EQ(f["hanging"], "127.0.0.20");
  EXPECT_NE(f["trace"].find("Host name for your address (127.0.0.20) not known in time;"),
            std::string::npos);
  EXPECT_EQ(f["late"], "1");
  EXPECT_LT(std::stol(f["late ms"]), 6000)
      << "the resolver's time-out is held to 1 s a try and 2 tries";
  EXPECT_EQ(f["again"],
            "127.0.0.20 cvthname(127.0.0.20);Host name for your address (127.0.0.20) unknown;");
}

// Answers that come after their question's wait go where they belong,
// whoever takes them: a sender's late answer is learned for that sender
// and the next sender gets its own; a target's late answer, taken while
// another target's name is looked up, is learned, acted on by the loop
// (the held target is used, with its count), and never given as the
// other's address.
TEST_F(PeerNameTest, LateAnswersGoWhereTheyBelong) {
  CHILD_FINDINGS(f, [&] {
    std::string skip = sandbox(tmp, "127.0.0.7 pc7.office.lan\n127.0.0.8 pc8.office.lan\n", true);
    if (!skip.empty()) return skip;
    testdns::NameServer ns;
    const std::string slow = testdns::ptrname("127.0.0.30");
    if (!ns.start("127.0.0.53", [&](const std::string& name, uint16_t) {
          if (name == slow) return testdns::Reply {100, true, "slow30.office.lan"};
          if (name == "late.office.lan") return testdns::Reply {100, true, "10.9.9.9"};
          return testdns::Reply {0, false, ""};
        }))
      return std::string("SKIP no name server: ") + strerror(errno);
    Remote r(tmp.file("all"));
    UdpPeer peer;
    inetsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    inetinuse = 1;
    logport = htons(9);
    debug = 1;
    Findings out;
    constexpr int64_t kT = 1'000'000'000'000;
    g_fixedmono = kT;
    out.note("warm", nameof(r, "127.0.0.7", "warm").host);
    Remote::send("127.0.0.30", "slow");
    g_fixedmono = kT + 11'000'000;
    Remote::serveuntil([&] { return r.filed("slow"); });
    out.note("slow", r.hostof("slow"));
    usleep(300000);  // its answer is there now, not taken
    Named next = nameof(r, "127.0.0.8", "next");
    out.note("next", next.host);
    out.note("next trace", next.trace);
    out.note("slow again", nameof(r, "127.0.0.30", "slow again").host);

    logdest* d = addrecord();
    cfline("*.*\t@late.office.lan", d);
    out.note("held", std::to_string(d->held && d->unresolved));
    logmsg(kPriDefault, "while held", "here", 0);
    usleep(300000);
    in_addr a {};
    int got = lookuptarget("pc7.office.lan", &a);
    out.note("other", std::to_string(got) + " " + inet_ntoa(a));
    out.note("still held", std::to_string(d->unresolved));
    fd_set none;
    FD_ZERO(&none);
    servenames(&none);
    // Used: it sends (here into a network with no route to it, where an
    // outage holds it again, but as one that has an address).
    out.note("used", std::to_string(!d->unresolved) + " " + inet_ntoa(d->forw.addr.sin_addr));
    int asked = ns.queries();
    got = lookuptarget("late.office.lan", &a);
    out.note("learned",
             std::to_string(got) + " " + inet_ntoa(a) + " " + std::to_string(ns.queries() - asked));
    std::string all = readfile(r.log);
    out.note("report", std::to_string(all.find("jotterd: late.office.lan: hostname resolved, 1 "
                                               "entry not sent\n") != std::string::npos));
    return out.out;
  });
  EXPECT_EQ(f["warm"], "pc7");
  EXPECT_EQ(f["slow"], "127.0.0.30");
  EXPECT_EQ(f["next"], "pc8");
  EXPECT_EQ(f["next trace"],
            "cvthname(127.0.0.8);"
            "Host name for your address (127.0.0.30) learned late: slow30.office.lan;");
  EXPECT_EQ(f["slow again"], "slow30");
  EXPECT_EQ(f["held"], "1");
  EXPECT_EQ(f["other"], "0 127.0.0.7");
  EXPECT_EQ(f["still held"], "1") << "acted on by the loop, not inside another lookup";
  EXPECT_EQ(f["used"], "1 10.9.9.9");
  EXPECT_EQ(f["learned"], "0 10.9.9.9 0") << "kept, not asked again";
  EXPECT_EQ(f["report"], "1");
}

// No helper can be started (a task limit): the first sender not named yet
// goes by its dotted quad at once, and the failure is reported once, in the
// configured destinations and (under a service manager, where the
// configuration sends the report to no console) in the journal; targets
// written as addresses are used, UDP and TCP alike; a target's name stays
// held, with no second report of the failure.
TEST_F(PeerNameTest, NoHelperLeavesNumericTargetsWorking) {
  CHILD_FINDINGS(f, [&] {
    chmod(tmp.path.c_str(), 0755);  // the user below reads in it
    Remote r(tmp.file("all"));
    UdpPeer peer;
    inetsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    inetinuse = 1;
    logport = peer.addr.sin_port;
    JournalStream journal;
    // A user that may have no task beside this one: every thread is refused.
    rlimit none {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
      return std::string("SKIP cannot become a user with no tasks: ") + strerror(errno);
    Findings out;
    int64_t t0 = realms();
    Remote::send("127.0.0.7", "from afar");
    out.note("sender", r.hostof("from afar") + " " + std::to_string(realms() - t0 < 50));
    out.note("journal", journal.text());
    logdest* d = addrecord();
    cfline("*.*\t@127.0.0.1", d);
    logdest* t = addrecord();
    cfline("*.*\t@@127.0.0.1:7", t);
    logdest* n = addrecord();
    cfline("*.*\t@loghost", n);
    out.note("kinds", std::string(kindname(d)) + " " + std::to_string(d->held) + " " + kindname(t) +
                          " " + kindname(n) + " " + std::to_string(n->unresolved));
    logmsg(kPriDefault, "forwarded", "here", 0);
    std::string sent;
    for (std::string one; (one = peer.receive()) != "";) sent += one + "\n";
    out.note("forwarded", sent);
    auto count = [](const std::string& text, const std::string& what) {
      size_t n = 0;
      for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
      return std::to_string(n);
    };
    std::string all = readfile(r.log);
    out.note("reports", count(all,
                              "jotterd: cannot start the name lookup helper: Resource "
                              "temporarily unavailable\n") +
                            " " + count(all, "Error resolving hostname"));
    out.note("started", std::to_string(startnamer(false)));
    return out.out;
  });
  EXPECT_EQ(f["sender"], "127.0.0.7 1");
  EXPECT_EQ(f["journal"],
            "<3>jotterd: cannot start the name lookup helper: Resource temporarily unavailable;");
  EXPECT_EQ(f["kinds"], "FORW 0 FORWTCP FORW 1");
  EXPECT_NE(f["forwarded"].find("forwarded"), std::string::npos);
  EXPECT_EQ(f["reports"], "1 1") << "said once; only the name is not resolved";
  EXPECT_EQ(f["started"], "0");
}

}  // namespace
