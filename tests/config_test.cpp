// config_test.cpp -- jotterd configured end to end: the selector table seen
// through the -d listing and through the files that receive exactly what
// their selectors take, the built-in configuration, faulty lines, and
// hang-ups: a changed file, pending repeats, descriptors after a hundred
// reloads, and traffic that goes on while hang-ups arrive.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Millis;

// The texts of the file entries "YYYY-MM-DD HH.MM.SS text\n" in text; an
// entry of another layout shows as "<bad: ...>".
std::vector<std::string> entrytexts(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      // A last line without its newline becomes one bad entry, so a comparison against expected
      // texts fails and prints the fragment.
      out.push_back("<bad: unterminated " + text.substr(at) + ">");
      break;
    }
    std::string line = text.substr(at, end - at);
    // The stamp "YYYY-MM-DD HH.MM.SS" is 19 characters and the space after it the 20th, so the
    // text starts at index 20. The size test comes first because it makes the four index reads
    // valid. A line of exactly 20 characters is an entry with empty text.
    bool ok = line.size() >= 20 && line[4] == '-' && line[10] == ' ' && line[13] == '.' &&
              line[19] == ' ';
    out.push_back(ok ? line.substr(20) : "<bad: " + line + ">");
    at = end + 1;
  }
  return out;
}

// The texts of the console's entries. Output in another layout comes back as a single element
// holding the raw bytes, so a failed comparison shows what arrived.
std::vector<std::string> consoletexts(const std::string& raw) {
  std::vector<std::string> out;
  auto entries = e2e::ttyentries(raw);
  if (!entries) return {"<console not in entry layout: " + raw + ">"};
  for (const auto& e : *entries) out.push_back(e.text);
  return out;
}

// The lines of the -d listing in stdout: the records' masks and kinds.
std::vector<std::string> listing(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = out.substr(at, end - at);
    // Each record line opens with the column of facility 0, which is "X " for an empty mask and
    // "0x.." otherwise. That prefix alone tells records from the rest of the trace.
    if (line.rfind("X ", 0) == 0 || line.rfind("0x", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

size_t count(const std::vector<std::string>& texts, const std::string& text) {
  size_t n = 0;
  for (const std::string& t : texts) n += t == text;
  return n;
}

using Masks = std::array<uint8_t, 25>;

// Facilities from..to, both ends included, that share one mask value.
struct Span {
  int from, to;
  uint8_t value;
};

// Builds the expected masks. Spans apply in order and a later one overwrites an earlier one: {0,
// 23, 0xfe} then {2, 2, 0} leaves 0xfe in every slot up to 23 but slot 2. Slots not named stay 0.
// Both ends must lie within 0..24, as nothing checks them here.
Masks masks(std::initializer_list<Span> spans) {
  Masks m {};
  for (const Span& s : spans)
    for (int i = s.from; i <= s.to; i++) m[static_cast<size_t>(i)] = s.value;
  return m;
}

// Renders a record the way the listing prints it, for comparison with listing(). There is one
// column for each of the 25 slots, so 0 gives "X " and 0xfe gives "0xfe ". With an empty where,
// the line still ends in ": ".
std::string listed(const Masks& m, const std::string& kind, const std::string& where) {
  std::string s;
  char b[8];
  for (uint8_t v : m) {
    snprintf(b, sizeof b, "0x%02x ", v);
    s += v == 0 ? "X " : b;
  }
  return s + kind + ": " + where;
}

// Level 0 is the top bit and level 7 the lowest. With mask 0xf0, level 3 tests 0x10 and is taken,
// while level 4 tests 0x08 and is not.
bool takes(const Masks& m, int fac, int level) {
  return (m[static_cast<size_t>(fac)] & (1u << (7 - level))) != 0;
}

// One configuration line and where its messages go: a file of the test
// directory (name given), the console ("CON"), or nowhere ("").
struct Line {
  std::string text;  // "$D" is the test directory
  Masks masks;
  std::string kind;
  std::string sink;
};

// Fixture for tests that write a configuration with "$D" paths and then read back which texts each
// destination file received.
class ConfigE2E : public e2e::SandboxTest {
 protected:
  std::string inside(std::string s) const {
    for (size_t at = s.find("$D"); at != std::string::npos; at = s.find("$D", at))
      s.replace(at, 2, dir());
    return s;
  }
  bool writeconf(const std::string& text) { return writefile(e2e::kConfigName, inside(text)); }
  std::vector<std::string> texts(const std::string& name) const {
    return entrytexts(readfile(name));
  }
  // Waits until file name holds exactly n entries (true), or the deadline.
  bool waitcount(const std::string& name, size_t n, Millis timeout = e2e::kWait) const {
    // The wait ends at n or more entries, then the file is read again for the exact count. One
    // entry too many therefore fails at once instead of using up the timeout.
    return e2e::waituntil([&] { return texts(name).size() >= n; }, timeout) &&
           texts(name).size() == n;
  }
};

// ==== The selector table ===================================================

TEST_F(ConfigE2E, SelectorTableThroughListingAndFiles) {
  // Levels 0 to 6, which is info and everything more severe.
  const uint8_t fe = 0xfe;
  // Each row gives a line and the masks it must load as. A later selector overrides an earlier one
  // for the same facility, hence e12 against e13. Numeric facilities are given multiplied by 8, so
  // 16 is slot 2 and 192 is slot 24. "*" covers 0 to 23 and leaves the mark slot empty. "=" picks
  // one level, and such picks add up: debug 0x01 and emerg 0x80 make 0x81.
  const std::vector<Line> lines = {
      {"*.ERR\t/CON", masks({{0, 23, 0xf0}}), "TTY", "CON"},
      {"*.PANIC\t*", masks({{0, 23, 0x80}}), "UNUSED", ""},
      {"*.info;mail.none;news.none\t\\var\\log\\messages",
       masks({{0, 23, fe}, {2, 2, 0}, {7, 7, 0}}), "FILE", "\\var\\log\\messages"},
      {"mail.info,news.err\t$D/e4", masks({{2, 2, fe}, {7, 7, 0xf0}}), "FILE", "e4"},
      {"mail,news.info\t$D/e5", masks({{2, 2, fe}, {7, 7, fe}}), "FILE", "e5"},
      {"auth,security.notice\t$D/e6", masks({{4, 4, 0xfc}}), "FILE", "e6"},
      {"user.warning\t\t$D/e7", masks({{1, 1, 0xf8}}), "FILE", "e7"},
      {"mark.info\tc:\\log\\marks", masks({{24, 24, fe}}), "FILE", "c:\\log\\marks"},
      {"16.info\t$D/e9", masks({{2, 2, fe}}), "FILE", "e9"},
      {"192.info\t$D/e10", masks({{24, 24, fe}}), "FILE", "e10"},
      {"MAIL.Info\t$D/e11", masks({{2, 2, fe}}), "FILE", "e11"},
      {"mail.none;mail.info\t$D/e12", masks({{2, 2, fe}}), "FILE", "e12"},
      {"mail.info;mail.none\t$D/e13", masks({}), "FILE", "e13"},
      {"local7.debug\toperator", masks({{23, 23, 0xff}}), "UNUSED", ""},
      {"mail.info", masks({{2, 2, fe}}), "UNUSED", ""},
      {"mail;news.info $D/e16", masks({{2, 2, fe}}), "FILE", "e16"},
      {"uucp,local0.=debug;*.=emerg\t$D/e17", masks({{0, 23, 0x80}, {8, 8, 0x81}, {16, 16, 0x81}}),
       "FILE", "e17"},
      {"*.*\t$D/all", masks({{0, 23, 0xff}}), "FILE", "all"},
  };
  std::string conf;
  for (const Line& l : lines) conf += l.text + "\n";
  ASSERT_TRUE(writeconf(conf));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.waitstdout("jotterd: restarted\n"));

  std::vector<std::string> want;
  for (const Line& l : lines) {
    // For a file the listing shows the action itself, which is whatever follows the last tab or
    // space of the line, with "$D" expanded.
    std::string where = l.sink == "CON"    ? "/CON"
                        : l.kind == "FILE" ? inside(l.text.substr(l.text.find_last_of("\t ") + 1))
                                           : "";
    want.push_back(listed(l.masks, l.kind, where));
  }
  EXPECT_EQ(listing(jd.stdouttext()), want);

  // Every facility value 0..24 at every level. Intake gives facility 0
  // from outside to facility 8 (uucp); 24 meets the mark slot.
  for (int fac = 0; fac <= 24; fac++)
    for (int level = 0; level <= 7; level++)
      ASSERT_TRUE(jd.sendlocal("<" + std::to_string(fac * 8 + level) + ">m " + std::to_string(fac) +
                               "." + std::to_string(level)));
  // The expected texts are worked out from the same masks that the listing was checked against, so
  // what the table shows and what routing does must agree.
  for (const Line& l : lines) {
    if (l.sink.empty()) continue;
    SCOPED_TRACE(l.text);
    std::vector<std::string> expect;
    // The restart notice is syslog.info, facility 5 at level 6, and comes before all sent
    // messages.
    if (takes(l.masks, 5, 6)) expect.push_back("jotterd: restart");
    // Runs in sending order, since the comparison is ordered too. For "*.*" this gives 24
    // facilities times 8 levels plus the restart notice, 193 entries. For 192.info it gives the 7
    // entries from 24.0 to 24.6.
    for (int fac = 0; fac <= 24; fac++)
      for (int level = 0; level <= 7; level++)
        if (takes(l.masks, fac == 0 ? 8 : fac, level))
          expect.push_back("m " + std::to_string(fac) + "." + std::to_string(level));
    if (l.sink == "CON") {
      e2e::waituntil([&] { return consoletexts(jd.console()).size() >= expect.size(); });
      EXPECT_EQ(consoletexts(jd.console()), expect);
    } else {
      // The result is not asserted, because the comparison below fails with both lists printed and
      // so says more than a timeout would.
      waitcount(l.sink, expect.size());
      EXPECT_EQ(texts(l.sink), expect);
    }
  }
  // Nothing else was made: no file for the UNUSED lines, none named CON.
  EXPECT_FALSE(e2e::fileexists(path("operator")));
  EXPECT_FALSE(e2e::fileexists(path("CON")));
  EXPECT_FALSE(e2e::fileexists("/CON"));
  EXPECT_EQ(jd.stop(), 0);
}

// ==== Start-up loads ========================================================

TEST_F(ConfigE2E, MissingFileLoadsTheBuiltInConfiguration) {
  // No configuration has been written at this point, so the daemon finds none to open.
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.waitstdout("cannot open syslog.conf\n"));
  // The number is facility times 8 plus level: 14 is user.info, 43 syslog.err, 136 local1.emerg.
  // The two messages below err, 14 and 12, are sent ahead of the last one, so they would show up
  // before it if they were let through.
  ASSERT_TRUE(jd.sendlocal("<14>user info, below err"));
  ASSERT_TRUE(jd.sendlocal("<43>syslog err"));
  ASSERT_TRUE(jd.sendlocal("<11>user err"));
  ASSERT_TRUE(jd.sendlocal("<136>local1 emerg"));
  ASSERT_TRUE(jd.sendlocal("<12>user warning"));
  ASSERT_TRUE(jd.sendlocal("<10>user crit"));
  // This was sent last, so once it is on the console the earlier messages have been dealt with and
  // the exact list can be checked.
  ASSERT_TRUE(jd.waitconsole("user crit\r\n"));
  EXPECT_EQ(consoletexts(jd.console()),
            (std::vector<std::string> {"syslog err", "user err", "local1 emerg", "user crit"}))
      << "err and worse, and no jotterd: restart";
  EXPECT_EQ(jd.stdouttext(), "cannot open syslog.conf\n");
  EXPECT_FALSE(e2e::fileexists(path("CON")));
  EXPECT_FALSE(e2e::fileexists("/CON"));
  EXPECT_EQ(jd.stop(), 0);
}

TEST_F(ConfigE2E, RestartReachesSyslogInfoAndFaultsReachTheConsole) {
  ASSERT_TRUE(
      writeconf("syslog.info\t$D/a\n"
                "mail.bogus\t$D/b\n"
                "bogus.info\t$D/c\n"
                "*.*\t$D/d\n"
                "mail.info\t$D/none/x\n"
                "*.*\t@nowhere\n"
                "syslog.notice\t$D/e\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs({"-d"})));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(jd.waitstdout("jotterd: restarted\n"));
  // The unresolvable host is the last faulty line, so its report completes the list checked next.
  ASSERT_TRUE(jd.waitconsole("jotterd: Error resolving hostname\r\n"));
  EXPECT_EQ(consoletexts(jd.console()),
            (std::vector<std::string> {"jotterd: unknown priority name \"bogus\"",
                                       "jotterd: unknown facility name \"bogus\"",
                                       "jotterd: " + path("none/x") + ": No such file or directory",
                                       "jotterd: Error resolving hostname"}));
  EXPECT_EQ(texts("a"), std::vector<std::string> {"jotterd: restart"});
  EXPECT_EQ(texts("d"), std::vector<std::string> {"jotterd: restart"});
  // The notice is level 6, whose bit is 0x02, and the mask 0xfc of syslog.notice does not hold it.
  EXPECT_EQ(texts("e"), std::vector<std::string> {});
  // An unknown name leaves an empty mask and no destination. A file that cannot be opened keeps
  // its mask but becomes UNUSED, and a host that does not resolve stays listed as FORW.
  EXPECT_EQ(listing(jd.stdouttext()), (std::vector<std::string> {
                                          listed(masks({{5, 5, 0xfe}}), "FILE", path("a")),
                                          listed(masks({}), "UNUSED", ""),
                                          listed(masks({}), "UNUSED", ""),
                                          listed(masks({{0, 23, 0xff}}), "FILE", path("d")),
                                          listed(masks({{2, 2, 0xfe}}), "UNUSED", ""),
                                          listed(masks({{0, 23, 0xff}}), "FORW", "nowhere"),
                                          listed(masks({{5, 5, 0xfc}}), "FILE", path("e")),
                                      }));
  EXPECT_FALSE(e2e::fileexists(path("b")));
  EXPECT_FALSE(e2e::fileexists(path("c")));
  EXPECT_EQ(jd.stop(), 0);
}

// ==== Hang-ups ==============================================================

TEST_F(ConfigE2E, HangupLoadsTheChangedFile) {
  ASSERT_TRUE(writeconf("user.*\t$D/a\nsyslog.info\t$D/r1\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(waitcount("r1", 1));
  ASSERT_TRUE(jd.sendlocal("<14>before"));
  // "before" must be written under the old table before the configuration is replaced, or it could
  // land in either file.
  ASSERT_TRUE(waitcount("a", 1));
  ASSERT_TRUE(writeconf("user.*\t$D/b\nsyslog.info\t$D/r2\n"));
  jd.signal(SIGHUP);
  // Only the new configuration names r2, so its restart notice proves the reload is done and
  // "after" meets the new table.
  ASSERT_TRUE(waitcount("r2", 1));
  ASSERT_TRUE(jd.sendlocal("<14>after"));
  ASSERT_TRUE(waitcount("b", 1));
  EXPECT_EQ(texts("a"), std::vector<std::string> {"before"});
  EXPECT_EQ(texts("b"), std::vector<std::string> {"after"});
  EXPECT_EQ(texts("r1"), std::vector<std::string> {"jotterd: restart"});
  EXPECT_EQ(jd.stop(), 0);
}

TEST_F(ConfigE2E, HangupWritesPendingRepeatsFirst) {
  // Only b also takes syslog.info, so its restart notices show where each load falls among the
  // messages.
  ASSERT_TRUE(writeconf("user.*\t$D/a\nuser.*\t/CON\nuser.*;syslog.info\t$D/b\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(waitcount("b", 1));
  // The first is written at once and the other two are only counted, which gives "last message
  // repeated 2 times" when a different text follows.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(jd.sendlocal("<14>same again"));
  ASSERT_TRUE(jd.sendlocal("<13>other"));
  ASSERT_TRUE(jd.sendlocal("<13>other"));
  ASSERT_TRUE(waitcount("a", 3));  // same again, its repeat notice, other
  jd.signal(SIGHUP);
  ASSERT_TRUE(waitcount("b", 6));
  // A single held repeat is written as the message itself, not as a notice with a count of 1.
  EXPECT_EQ(texts("a"), (std::vector<std::string> {"same again", "last message repeated 2 times",
                                                   "other", "other"}));
  // The second "other" stands before the second restart notice, so held repeats go out through the
  // old table before the new one takes over.
  EXPECT_EQ(texts("b"), (std::vector<std::string> {"jotterd: restart", "same again",
                                                   "last message repeated 2 times", "other",
                                                   "other", "jotterd: restart"}));
  e2e::waituntil([&] { return consoletexts(jd.console()).size() >= 4; });
  EXPECT_EQ(
      consoletexts(jd.console()),
      (std::vector<std::string> {"same again", "last message repeated 2 times", "other", "other"}));
  EXPECT_EQ(jd.stop(), 0);
}

TEST_F(ConfigE2E, HundredHangupsHoldTheDescriptorsOfOne) {
  // Mixes kinds of line: one file named twice, the console, a path that cannot be opened and a
  // name with no file. A descriptor left open by any of them would add up over the reloads.
  ASSERT_TRUE(
      writeconf("syslog.info\t$D/restarts\n"
                "*.*\t$D/a\n"
                "*.*\t$D/a\n"
                "*.err\t/CON\n"
                "*.*\t$D/none/x\n"
                "*.*\toperator\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(waitcount("restarts", 1));
  // Taken after the first load has finished, as the figure that every later load must come back
  // to.
  int first = jd.fdcount();
  ASSERT_GT(first, 0);
  for (size_t i = 0; i < 100; i++) {
    jd.signal(SIGHUP);
    // One notice comes from the start and one from each hang-up, so the first round waits for 2
    // and the last for 101. Waiting each time also keeps the signals apart, since a pending SIGHUP
    // absorbs further ones.
    ASSERT_TRUE(waitcount("restarts", i + 2)) << "hang-up " << i + 1;
    jd.clearconsole();  // the faulty line reports at every load
  }
  EXPECT_EQ(jd.fdcount(), first);
  EXPECT_EQ(jd.stop(), 0);
}

// Messages sent without pause while hang-ups arrive: each written once, in
// order; the reloads run between messages, never inside one.
TEST_F(ConfigE2E, TrafficDuringHangupsIsNeitherLostNorDoubled) {
  ASSERT_TRUE(writeconf("user.*;syslog.info\t$D/all\n"));
  ASSERT_TRUE(jd.start(e2e::stdargs()));
  ASSERT_TRUE(jd.waitready());
  ASSERT_TRUE(waitcount("all", 1));
  constexpr int kMessages = 3000;
  for (int i = 0; i < kMessages; i++) {
    // The number makes every text different, so no message can be folded into a repeat notice.
    ASSERT_TRUE(jd.sendlocal("<14>msg " + std::to_string(i)));
    // Sends 120 hang-ups, at 0, 25 and so on up to 2975. Those that arrive while one is pending
    // merge, so the number of reloads is not fixed.
    if (i % 25 == 0) jd.signal(SIGHUP);
  }
  ASSERT_TRUE(jd.sendlocal("<14>last"));
  ASSERT_TRUE(e2e::waituntil([&] { return count(texts("all"), "last") == 1; }, Millis(60000)));
  std::vector<std::string> got;
  size_t restarts = 0;
  // Restart notices may fall anywhere among the messages, so they are counted apart and the rest
  // is compared in order.
  for (const std::string& t : texts("all")) {
    if (t == "jotterd: restart")
      restarts++;
    else
      got.push_back(t);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kMessages; i++) want.push_back("msg " + std::to_string(i));
  want.push_back("last");
  EXPECT_EQ(got.size(), want.size());
  // Compared as one condition, so a failure prints this message and not two lists of 3001 texts.
  EXPECT_TRUE(got == want) << "messages lost, doubled or out of order";
  // One notice belongs to the start, so 2 means that at least one hang-up was served.
  EXPECT_GE(restarts, 2u) << "the hang-ups reloaded";
  EXPECT_EQ(jd.stop(), 0);
}

}  // namespace
