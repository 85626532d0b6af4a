// fuzz_cfline.cpp -- fuzz target: one configuration line through the parser
// into a destination record (the UDP socket in use, traces on), then one
// entry to whatever the record became and the record's teardown. The
// parser's reports go to a file, and each must hold the text of the line it
// names as it stands in the line: names and actions are data, not formats.
//
// Input: the line, up to its first line feed or NUL byte (a loaded line
// never holds a line feed).
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzkit.h"
#include "jotterd.h"
#include "platform.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr time_t kT0 = 1700000000;
constexpr const char* kStamp = "2023-11-14 22.13.20 ";
char reportpath[512];

// What any line must leave behind: a known kind, the link untouched, the
// texts terminated inside their fields, a live descriptor of the right
// sort for the kinds that own one, a complete address for a forward target.
void checkrecord(const logdest* d, const logdest* next) {
  if (d->next != next) fuzzfail("cfline changed the record's link");
  int kind = static_cast<int>(d->kind);
  if (kind < 0 || kind > static_cast<int>(Kind::FORWTCP)) fuzzfail("cfline left an unknown kind");
  switch (d->kind) {
    case Kind::UNUSED: break;
    case Kind::FILE:
    case Kind::TTY:
    case Kind::CONSOLE:
      if (memchr(d->path, '\0', sizeof d->path) == nullptr) fuzzfail("path not terminated");
      if (d->fd < 0 || fcntl(d->fd, F_GETFD) < 0) fuzzfail("record without a live descriptor");
      if ((isatty(d->fd) != 0) != (d->kind != Kind::FILE))
        fuzzfail("kind does not match the descriptor");
      if (d->kind == Kind::FILE && d->filesize < 0) fuzzfail("negative file size");
      break;
    case Kind::FORW:
      if (memchr(d->forw.hostname, '\0', sizeof d->forw.hostname) == nullptr)
        fuzzfail("host name not terminated");
      if (d->forw.addr.sin_family != AF_INET || d->forw.addr.sin_port == 0)
        fuzzfail("forward target without its address");
      break;
    case Kind::FORWTCP:
      if (memchr(d->tcp.target.hostname, '\0', sizeof d->tcp.target.hostname) == nullptr)
        fuzzfail("collector name not terminated");
      if (d->tcp.port == 0) fuzzfail("collector without its port");
      if (d->fd != -1) fuzzfail("collector connected while the line was read");
      if ((d->tcp.relp != 0) != (d->tcp.session != nullptr))
        fuzzfail("a RELP collector without its session, or a session of plain TCP");
      if ((tlsscheme(d->tcp.target.hostname) > 0) != (d->tcp.tls != nullptr))
        fuzzfail("a TLS collector without its settings, or settings of plain TCP");
      break;
  }
}

// A FILE record that takes the daemon's own reports (syslog, every level).
logdest* reportdest() {
  auto* r = static_cast<logdest*>(calloc(1, sizeof(logdest)));
  if (r == nullptr) fuzzfail("calloc");
  r->kind = Kind::FILE;
  snprintf(r->path, sizeof r->path, "%s", reportpath);
  r->fd = static_cast<int16_t>(
      open(reportpath, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (r->fd < 0) fuzzfail("cannot open the report file");
  r->levelmask[kPriReport >> 3] = 0xff;
  return r;
}

bool iserrtext(const std::string& t) {
  for (int e = 1; e < 134; e++)
    if (t == strerror(e)) return true;
  return false;
}

// A report cut at its buffer's end may have lost part of ": error text".
bool iscuterrtext(const std::string& t) {
  for (int e = 1; e < 134; e++) {
    std::string full = std::string(": ") + strerror(e);
    if (full.compare(0, t.size(), t) == 0) return true;
  }
  return false;
}

// Each report is "jotterd: " and a text, perhaps with ": " and an error
// text behind it. The text is a fixed one, or a fault naming a piece of the
// line, or a piece of the line itself (an action); such a piece, cut or
// whole, must stand in the line as it was written.
void checkreport(const std::string& line, const std::string& report) {
  static const std::string kFaults[] = {"unknown priority name \"", "unknown facility name \"",
                                        "bad port in \""};
  const std::string head = "jotterd: ";
  if (report.compare(0, head.size(), head) != 0) fuzzfail("a report without its \"jotterd: \"");
  std::string text = report.substr(head.size());
  bool cut = report.size() == static_cast<size_t>(kReportMax - 1);
  size_t colon = text.rfind(": ");
  if (colon != std::string::npos && iserrtext(text.substr(colon + 2))) {
    text.resize(colon);
  } else if (cut) {
    for (size_t i = text.size() > 64 ? text.size() - 64 : 0; i < text.size(); i++) {
      if (!iscuterrtext(text.substr(i))) continue;
      text.resize(i);
      break;
    }
  }
  if (text == "Error resolving hostname") return;
  // A TLS line's faults: "... \"WORD\" ... for @@TARGET", the word (cut to
  // fit) and the target each a piece of the line; its files' reports:
  // "@@TARGET: cannot load WHAT FILE: REASON", the target a piece of it.
  static const std::string kTlsFaults[] = {"bad TLS option \"", "TLS option \"", "TLS options \"",
                                           "bad fingerprint \""};
  for (const std::string& f : kTlsFaults) {
    size_t quote = text.find('"', f.size());
    size_t fortarget = text.rfind(" for @@");
    if (text.compare(0, f.size(), f) != 0 || quote == std::string::npos ||
        fortarget == std::string::npos)
      continue;
    std::string word = text.substr(f.size(), quote - f.size());
    std::string target = text.substr(fortarget + 7);
    if (line.find(word) == std::string::npos || line.find(target) == std::string::npos) {
      fprintf(stderr, "line:   %s\nreport: %s\n", line.c_str(), report.c_str());
      fuzzfail("a TLS fault does not hold the line's text as written");
    }
    return;
  }
  if (size_t load = text.find(": cannot load "); text.compare(0, 2, "@@") == 0 &&
                                                 load != std::string::npos) {
    if (line.find(text.substr(2, load - 2)) == std::string::npos) {
      fprintf(stderr, "line:   %s\nreport: %s\n", line.c_str(), report.c_str());
      fuzzfail("a TLS line's report does not hold its target as written");
    }
    return;
  }
  for (const std::string& f : kFaults) {
    if (text.compare(0, f.size(), f) != 0) continue;
    text.erase(0, f.size());
    if (!text.empty() && text.back() == '"') text.pop_back();
    break;
  }
  if (line.find(text) == std::string::npos) {
    fprintf(stderr, "line:   %s\nreport: %s\n", line.c_str(), report.c_str());
    fuzzfail("a report does not hold the line's text as written");
  }
}

void checkreports(const std::string& line) {
  std::string all;
  FILE* fp = fopen(reportpath, "rbe");
  if (fp == nullptr) fuzzfail("the report file is gone");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) all.append(buf, n);
  fclose(fp);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) fuzzfail("a report without its line end");
    std::string entry = all.substr(at, end - at);
    at = end + 1;
    if (entry.compare(0, strlen(kStamp), kStamp) != 0) fuzzfail("a report without its stamp");
    checkreport(line, entry.substr(strlen(kStamp)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kitsetup();
  sandboxpath(reportpath, sizeof reportpath, "reports.log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line.resize(strcspn(line.c_str(), "\n"));
  resetfuzz(kT0, INT32_MAX);
  logdest* reports = reportdest();
  destlist = reports;
  inetsock = daemoninetsock();
  inetinuse = 1;
  logport = peeraddr()->sin_port;
  debug = 1;  // traces carry the line's text too

  auto* d = static_cast<logdest*>(calloc(1, sizeof(logdest)));
  if (d == nullptr) fuzzfail("calloc");
  auto* sentinel = reinterpret_cast<logdest*>(&d->next);  // any non-null link
  d->next = sentinel;
  cfline(line.c_str(), d);
  checkrecord(d, sentinel);
  checkreports(line);

  d->next = reports;
  destlist = d;
  emitentry(d, "%n%s%x%p %999999999s %*.*d");
  freedests();
  cleansandbox();
  checkfds("after one line");
  return 0;
}
