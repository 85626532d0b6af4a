// hostconf_test.cpp -- the host's configuration that the install and the
// Debian package put in place (docs/jotterd.conf), end to end: every kind
// of message that a Linux host's programs send lands in the files that
// Debian's tools read, and in no other.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Texts = std::vector<std::string>;

// The texts of the file entries "YYYY-MM-DD HH.MM.SS text\n"; a line of
// another layout is kept whole behind a "?" so that it shows.
Texts entrytexts(const std::string& content) {
  Texts texts;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    bool stamped = line.size() > 20 && line[19] == ' ' && line[4] == '-' && line[13] == '.';
    texts.push_back(stamped ? line.substr(20) : "?" + line);
    at = end + 1;
  }
  return texts;
}

// The configuration as shipped, its /var/log/ files moved into logdir.
std::string shipped(const std::string& logdir) {
  std::string conf = e2e::readfile(SOURCE_DIR "/docs/jotterd.conf");
  const std::string from = "/var/log/";
  for (size_t at = conf.find(from); at != std::string::npos; at = conf.find(from, at)) {
    conf.replace(at, from.size(), logdir + "/");
    at += logdir.size() + 1;
  }
  return conf;
}

constexpr const char* kConsole = "console";  // stands for the terminal in the rows

struct Row {
  const char* datagram;  // as a program sends it
  const char* text;      // the text it is filed with
  std::set<std::string> files;
};

// Priorities as Linux numbers them: facility times 8 plus level.
const Row kRows[] = {
    {"<38>auth info", "auth info", {"auth.log"}},
    {"<86>authpriv info", "authpriv info", {"auth.log"}},
    {"<32>auth emerg", "auth emerg", {"auth.log", kConsole}},
    {"<13>user notice", "user notice", {"syslog", "user.log"}},
    {"no priority at all", "no priority at all", {"syslog", "user.log"}},
    {"<15>user debug", "user debug", {"syslog", "user.log"}},
    {"<8>user emerg", "user emerg", {"syslog", "user.log", kConsole}},
    {"<6>kern info", "kern info", {"syslog", "kern.log"}},  // facility 0 is filed as uucp
    {"<0>kern emerg", "kern emerg", {"syslog", "kern.log", kConsole}},
    {"<70>uucp info", "uucp info", {"syslog", "kern.log"}},
    {"<22>mail info", "mail info", {"syslog", "mail.log"}},
    {"<23>mail debug", "mail debug", {"syslog", "mail.log"}},
    {"<78>cron info", "cron info", {"syslog", "cron.log"}},     // Linux cron, 9
    {"<126>facility 15 info", "facility 15 info", {"syslog"}},  // this daemon's cron
    {"<30>daemon info", "daemon info", {"syslog"}},
    {"<94>ftp info", "ftp info", {"syslog"}},  // Linux ftp, 11
    {"<191>local7 debug", "local7 debug", {"syslog"}},
    {"<198>mark slot info", "mark slot info", {}},  // no line selects mark
};

using HostConfig = e2e::SandboxTest;

TEST_F(HostConfig, EachKindLandsInTheFilesThatDebiansToolsRead) {
  const std::string logdir = path("log");
  ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
  std::string conf = shipped(logdir);
  ASSERT_NE(conf.find(logdir + "/syslog"), std::string::npos) << conf;
  ASSERT_TRUE(writefile(e2e::kConfigName, conf));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-s", "2147483647"})));
  ASSERT_TRUE(jd.waitready()) << jd.report();

  const std::set<std::string> names {"auth.log", "syslog",   "cron.log",
                                     "kern.log", "mail.log", "user.log"};
  std::map<std::string, Texts> want;
  for (const std::string& name : names) want[name] = {};
  want["syslog"].push_back("jotterd: restart");
  Texts console;
  for (const Row& row : kRows) {
    ASSERT_TRUE(jd.sendlocal(row.datagram));
    for (const std::string& file : row.files) {
      if (file == kConsole) {
        console.push_back(row.text);
      } else {
        ASSERT_EQ(names.count(file), 1u) << file;
        want[file].push_back(row.text);
      }
    }
  }
  // Written in order by one loop: once the last is in, all are.
  ASSERT_TRUE(jd.sendlocal("<30>the last"));
  want["syslog"].push_back("the last");
  ASSERT_TRUE(e2e::waitfiletext(logdir + "/syslog", "the last"));
  ASSERT_TRUE(jd.waitconsole(console.back() + "\r\n"));

  EXPECT_EQ(listdir(logdir), names) << "the configuration writes exactly Debian's files";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entrytexts(e2e::readfile(logdir + "/" + name)), want[name]);
  }
  auto entries = e2e::ttyentries(jd.console());
  ASSERT_TRUE(entries.has_value()) << jd.console();
  Texts got;
  for (const e2e::Entry& e : *entries) got.push_back(e.text);
  EXPECT_EQ(got, console);
  EXPECT_EQ(jd.stop(), 0) << jd.report();
}

}  // namespace
