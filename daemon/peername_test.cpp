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
#include <string>
#include <vector>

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
// address again after its entry appears (no cache). Writes "SKIP reason",
// or for each lookup its host and trace, each ended by a NUL.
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
  Named again = nameof(address("127.0.0.10"));
  out += again.host + '\0' + again.trace + '\0';
  return out;
}

TEST_F(PeerNameTest, ResolvedNameLosesExactlyTheLocalDomain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out = childlookups(tmp);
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
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << out.substr(5);

  std::vector<std::string> parts;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\0', at);
    parts.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kRows = std::size(kLookups);
  ASSERT_EQ(parts.size(), 2 * (kRows + 1));
  for (size_t i = 0; i < kRows; i++) {
    const LookupCase& row = kLookups[i];
    SCOPED_TRACE(std::string(row.quad) + " with local domain \"" + row.localdomain + "\"");
    bool unknown = row.host == row.quad;
    std::string trace = std::string("cvthname(") + row.quad + ")\n";
    if (unknown) trace += std::string("Host name for your address (") + row.quad + ") unknown\n";
    EXPECT_EQ(parts[2 * i], row.host);
    EXPECT_EQ(parts[2 * i + 1], trace);
  }
  EXPECT_EQ(parts[2 * kRows], "pc10") << "an entry added later is found: nothing is cached";
}

}  // namespace
