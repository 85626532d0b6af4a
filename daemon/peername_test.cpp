// peername_test.cpp -- cvthname: the dotted quad and "???" for addresses of
// another family, and, in a child with private network, UTS and mount
// namespaces and a hosts file of its own, how resolved names lose the local
// domain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// cvthname(from) with what it printed on standard output.
struct Named {
  std::string host;
  std::string trace;
};

Named nameof(const sockaddr_in& from) {
  StdoutCapture cap;
  Named out;
  out.host = cvthname(&from);
  out.trace = cap.text();
  return out;
}

class PeerNameTest : public ::testing::Test {
 protected:
  void SetUp() override { resetdaemon(); }
  void TearDown() override { resetdaemon(); }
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
  debug = 1;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.quad);
    Named got = nameof(address(row.quad, row.family));
    EXPECT_EQ(got.host, "???");
    EXPECT_EQ(got.trace, std::string("cvthname(") + row.quad + ")\nMalformed from address\n");
  }
  debug = 0;
  Named quiet = nameof(address("10.0.0.1", AF_INET6));
  EXPECT_EQ(quiet.host, "???");
  EXPECT_EQ(quiet.trace, "");
}

// ==== Through the resolver, in private namespaces ==========================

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

bool bindfile(const std::string& from, const char* onto) {
  return mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0;
}

// In the child: namespaces of its own, so nothing can reach a real name
// server and the hosts file is the test's; then every row, and the last
// address again after its entry appears: still the name learned, until a
// reload forgets it. Writes "SKIP reason", or for each lookup its host and
// trace, each ended by a NUL.
std::string childlookups(const TempDir& tmp) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0)
    return std::string("SKIP cannot make namespaces: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("SKIP cannot make / private: ") + strerror(errno);
  writefile(tmp.file("hosts"), kHosts);
  writefile(tmp.file("resolv.conf"), "");
  writefile(tmp.file("nsswitch.conf"), "hosts: files\n");
  if (!bindfile(tmp.file("hosts"), "/etc/hosts") ||
      !bindfile(tmp.file("resolv.conf"), "/etc/resolv.conf") ||
      !bindfile(tmp.file("nsswitch.conf"), "/etc/nsswitch.conf"))
    return std::string("SKIP cannot bind the test's resolver files: ") + strerror(errno);

  std::string out;
  debug = 1;
  for (const LookupCase& row : kLookups) {
    snprintf(localdomain, sizeof localdomain, "%s", row.localdomain);
    Named got = nameof(address(row.quad));
    out += got.host + '\0' + got.trace + '\0';
  }
  writefile(tmp.file("hosts"), kHosts + "127.0.0.10 pc10.office.lan\n");
  snprintf(localdomain, sizeof localdomain, "office.lan");
  Named kept = nameof(address("127.0.0.10"));
  out += kept.host + '\0' + kept.trace + '\0';
  forgetnames();
  Named again = nameof(address("127.0.0.10"));
  out += again.host + '\0' + again.trace + '\0';
  return out;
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

TEST_F(PeerNameTest, ResolvedNameLosesExactlyTheLocalDomain) {
  std::string out = inchild([&] { return childlookups(tmp); });
  if (out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << out.substr(5);
  ASSERT_NE(out.rfind("child status ", 0), 0u) << out;

  std::vector<std::string> parts;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\0', at);
    parts.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kRows = std::size(kLookups);
  ASSERT_EQ(parts.size(), 2 * (kRows + 2));
  for (size_t i = 0; i < kRows; i++) {
    const LookupCase& row = kLookups[i];
    SCOPED_TRACE(std::string(row.quad) + " with local domain \"" + row.localdomain + "\"");
    bool unknown = row.host == row.quad;
    std::string trace = std::string("cvthname(") + row.quad + ")\n";
    if (unknown) trace += std::string("Host name for your address (") + row.quad + ") unknown\n";
    EXPECT_EQ(parts[2 * i], row.host);
    EXPECT_EQ(parts[2 * i + 1], trace);
  }
  EXPECT_EQ(parts[2 * kRows], "127.0.0.10") << "what was learned is used for a while";
  EXPECT_EQ(parts[2 * kRows + 1],
            "cvthname(127.0.0.10)\nHost name for your address (127.0.0.10) unknown\n");
  EXPECT_EQ(parts[2 * kRows + 2], "pc10") << "a reload forgets what was learned";
}

// ==== A name server that never answers =====================================

int64_t millisnow() { return monotonicnanos() / 1000000; }

// In the child: the hosts file names pc7 only, and the name server that
// resolv.conf names takes every query and answers none (a socket that is
// never read). Each finding is one line "what=value".
std::string childsilent(const TempDir& tmp) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0)
    return std::string("SKIP cannot make namespaces: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("SKIP cannot make / private: ") + strerror(errno);
  if (system("ip link set lo up") != 0) return "SKIP cannot bring lo up";
  writefile(tmp.file("hosts"), "127.0.0.7 pc7.office.lan\n");
  // One try of one second: the late answer (none found) comes in the test's time.
  writefile(tmp.file("resolv.conf"), "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
  writefile(tmp.file("nsswitch.conf"), "hosts: files dns\n");
  if (!bindfile(tmp.file("hosts"), "/etc/hosts") ||
      !bindfile(tmp.file("resolv.conf"), "/etc/resolv.conf") ||
      !bindfile(tmp.file("nsswitch.conf"), "/etc/nsswitch.conf"))
    return std::string("SKIP cannot bind the test's resolver files: ") + strerror(errno);
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ns = address("127.0.0.53");
  ns.sin_port = htons(53);
  if (bind(silent, reinterpret_cast<sockaddr*>(&ns), sizeof ns) != 0)
    return std::string("SKIP no silent name server: ") + strerror(errno);
  snprintf(localdomain, sizeof localdomain, "office.lan");
  debug = 1;

  std::string out;
  auto note = [&](const std::string& what, const std::string& value) {
    out += what + "=" + value + "\n";
  };
  int64_t t0 = millisnow();
  Named first = nameof(address("127.0.0.20"));
  note("first.ms", std::to_string(millisnow() - t0));
  note("first", first.host + " | " + first.trace);
  // While that lookup is out, nobody waits for the helper.
  t0 = millisnow();
  int quads = 0;
  for (int i = 1; i <= 50; i++) {
    std::string quad = "127.0.1." + std::to_string(i);
    quads += nameof(address(quad.c_str())).host == quad;
  }
  Named named = nameof(address("127.0.0.7"));
  in_addr a {};
  int target = lookuptarget("pc7.office.lan", &a);
  note("busy.ms", std::to_string(millisnow() - t0));
  note("busy.quads", std::to_string(quads));
  note("busy.named", named.host);
  note("busy.target", std::to_string(target));
  // The answer comes late (none found), through the descriptor the wait watches.
  int served = 0;
  for (int64_t end = millisnow() + 5000; served == 0 && millisnow() < end;) {
    fd_set set;
    FD_ZERO(&set);
    int top = watchnames(&set, -1);
    if (top < 0) break;
    timeval tv {0, 100000};
    if (select(top + 1, &set, nullptr, nullptr, &tv) > 0) {
      StdoutCapture cap;
      served = servenames(&set);
      note("late", cap.text());
    }
  }
  note("served", std::to_string(served));
  Named again = nameof(address("127.0.0.20"));
  note("again", again.host + " | " + again.trace);
  Named idle = nameof(address("127.0.0.7"));
  note("idle", idle.host);
  target = lookuptarget("pc7.office.lan", &a);
  note("idle.target", std::to_string(target) + " " + inet_ntoa(a));
  return out;
}

// Lines "what=value" as a map.
std::map<std::string, std::string> findings(const std::string& out) {
  std::map<std::string, std::string> m;
  std::string key;
  for (size_t at = 0; at < out.size();) {
    size_t eq = out.find('=', at);
    size_t next = out.find("\n", eq);
    // A value may hold line ends of its own (a trace): it runs up to the next key.
    while (next != std::string::npos && next + 1 < out.size() &&
           out.find('=', next + 1) != std::string::npos &&
           out.substr(next + 1, out.find('=', next + 1) - next - 1).find_first_of(" |()\n") !=
               std::string::npos)
      next = out.find("\n", next + 1);
    if (eq == std::string::npos || next == std::string::npos) break;
    m[out.substr(at, eq - at)] = out.substr(eq + 1, next - eq - 1);
    at = next + 1;
  }
  return m;
}

// No lookup holds the caller for more than about 10 ms, whatever the name
// server does: the first unnamed sender waits that long and gets its dotted
// quad; while its lookup is out every other one gets its quad at once, a
// target's name is "not yet", and the late answer is taken in from the
// descriptor the loop watches and used from then on.
TEST_F(PeerNameTest, SilentNameServerHoldsNoCallerLong) {
  std::string out = inchild([&] { return childsilent(tmp); });
  if (out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << out.substr(5);
  ASSERT_NE(out.rfind("child status ", 0), 0u) << out;
  auto f = findings(out);
  SCOPED_TRACE(out);
  EXPECT_LT(std::stol(f["first.ms"]), 500) << "the lookup takes a second; the bound is 10 ms";
  EXPECT_EQ(f["first"],
            "127.0.0.20 | cvthname(127.0.0.20)\n"
            "Host name for your address (127.0.0.20) not known in time\n");
  EXPECT_LT(std::stol(f["busy.ms"]), 250) << "52 calls, none of them waiting";
  EXPECT_EQ(f["busy.quads"], "50");
  EXPECT_EQ(f["busy.named"], "127.0.0.7") << "the helper is busy: the quad stands in";
  EXPECT_EQ(f["busy.target"], std::to_string(kNotYet));
  EXPECT_EQ(f["served"], "1");
  EXPECT_EQ(f["late"], "Host name for your address (127.0.0.20) learned late: unknown\n");
  EXPECT_EQ(f["again"],
            "127.0.0.20 | cvthname(127.0.0.20)\nHost name for your address (127.0.0.20) unknown\n");
  EXPECT_EQ(f["idle"], "pc7");
  EXPECT_EQ(f["idle.target"], "0 127.0.0.7");
}

}  // namespace
