// peername_test.cpp -- jotterd end to end: UDP senders named by reverse
// lookup in a namespace called gate.office.lan with a hosts file of the
// test's own, the local domain stripped, seen through repeat suppression
// in a file and through the -d trace.
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kLabel130(130, 'l');  // longer than routing keeps of a host
const std::string kLabel120(120, 'm');  // exactly what it keeps

const std::string kHosts =
    "127.0.0.1\tlocalhost\n"
    "127.0.0.7\tpc7.office.lan\n"
    "127.0.0.8\tpc7.lab.office.lan\n"
    "127.0.0.9\tpc7.OFFICE.LAN\n"
    "127.0.0.11\tpc7\n"
    "127.0.0.12\t" +
    kLabel130 +
    ".office.lan\n"
    "127.0.0.13\t" +
    kLabel120 + ".office.lan\n";  // 127.0.0.10 has no entry

// One datagram "<13>ping" from an address: the host routing sees, and the
// entries in the file once it has been routed (the restart entry first).
// A single pending repeat is written as the text again when a fresh
// message from another host comes.
struct Step {
  const char* from;
  std::string host;
  size_t lines;
};

const Step kSteps[] = {
    {"127.0.0.7", "pc7", 2},
    {"127.0.0.7", "pc7", 2},                 // twice in a row: once
    {"127.0.0.8", "pc7.lab.office.lan", 4},  // the pending repeat, then the fresh one
    {"127.0.0.9", "pc7.OFFICE.LAN", 5},
    {"127.0.0.10", "127.0.0.10", 6},
    {"127.0.0.10", "127.0.0.10", 6},
    {"127.0.0.7", "pc7", 8},
    {"127.0.0.11", "pc7", 8},  // another address of the same name
    {"127.0.0.12", kLabel130, 10},
    {"127.0.0.12", kLabel130, 11},  // too long to keep: never a repeat
    {"127.0.0.13", kLabel120, 12},
    {"127.0.0.13", kLabel120, 12},
};

constexpr const char* kLogmsg = "logmsg: pri 15, flags 0, from ";  // "<13>" in octal

// Where the n-th (from 1) occurrence of what begins in text, or npos.
size_t nth(const std::string& text, const std::string& what, int n) {
  size_t at = std::string::npos;
  for (size_t from = 0; n > 0; n--, from = at + 1) {
    at = text.find(what, from);
    if (at == std::string::npos) return at;
  }
  return at;
}

size_t countlines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The hosts file must be what the system resolver asks first.
bool nsswitchfilesfirst() {
  std::string conf = "\n" + e2e::readfile("/etc/nsswitch.conf");
  size_t at = conf.find("\nhosts:");
  if (at == std::string::npos) return false;  // glibc's default asks dns first
  std::string line = conf.substr(at + 7, conf.find('\n', at + 1) - at - 7);
  size_t first = line.find_first_not_of(" \t");
  return first != std::string::npos && line.compare(first, 5, "files") == 0;
}

using PeerNameE2E = e2e::SandboxTest;

TEST_F(PeerNameE2E, SendersAreNamedWithTheLocalDomainStripped) {
  if (!nsswitchfilesfirst())
    GTEST_SKIP() << "/etc/nsswitch.conf does not ask files first for hosts";
  ASSERT_TRUE(sethostname("gate.office.lan"));
  ASSERT_TRUE(writehosts(kHosts));
  const std::string log = path("peers.log");
  ASSERT_TRUE(writefile(e2e::kConfigName, "*.*\t" + log + "\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(e2e::waitfiletext(log, "jotterd: restart\n"));

  int n = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string("datagram ") + std::to_string(n + 1) + " from " + step.from);
    ASSERT_TRUE(jd.sendudp("<13>ping", step.from));
    n++;
    // Routed once the loop waits again.
    std::string out;
    ASSERT_TRUE(e2e::waituntil([&] {
      out = jd.stdouttext();
      size_t at = nth(out, kLogmsg, n);
      return at != std::string::npos && out.find("readfds = ", at) != std::string::npos;
    })) << jd.report();
    size_t at = nth(out, kLogmsg, n);
    size_t end = out.find('\n', at);
    EXPECT_EQ(out.substr(at, end - at), kLogmsg + step.host + ", msg ping");

    size_t before = n == 1 ? 0 : nth(out, kLogmsg, n - 1);
    std::string lookup = out.substr(before, at - before);
    std::string quad = step.from;
    EXPECT_NE(lookup.find("cvthname(" + quad + ")\n"), std::string::npos) << lookup;
    bool unknown =
        lookup.find("Host name for your address (" + quad + ") unknown\n") != std::string::npos;
    EXPECT_EQ(unknown, step.host == quad) << lookup;

    EXPECT_EQ(countlines(readfile("peers.log")), step.lines);
  }
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
