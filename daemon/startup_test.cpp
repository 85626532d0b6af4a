// startup_test.cpp -- option parsing into the settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Parse args as jotterd's command line; the result of parseoptions. The
// settings point into the arguments, so they are kept until the next call.
int parse(std::vector<std::string> given) {
  static std::vector<std::string> args;
  args = std::move(given);
  args.insert(args.begin(), "jotterd");
  static std::vector<char*> argv;
  argv.clear();
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // a full restart of getopt for every command line
  opterr = 0;
  return parseoptions(static_cast<int>(args.size()), argv.data());
}

struct OptionCase {
  std::vector<std::string> args;
  int32_t mark, logs, size, dbg;
};

// Numbers convert as the decimal conversion does, with no range test; a
// value beyond 32 bits is held at the nearest limit instead of wrapping.
const OptionCase kOptions[] = {
    {{}, 1200, 9, 100000, 0},
    {{"-m", "5"}, 300, 9, 100000, 0},
    {{"-m", "0"}, 0, 9, 100000, 0},
    {{"-m", "-2"}, -120, 9, 100000, 0},
    {{"-s", "abc"}, 1200, 9, 0, 0},
    {{"-s", "  42x"}, 1200, 9, 42, 0},
    {{"-n", "3", "-n", "7"}, 1200, 7, 100000, 0},
    {{"-d", "-d"}, 1200, 9, 100000, 2},
    {{"-m", "35791395"}, INT32_MAX, 9, 100000, 0},  // 60 times it passes 2^31
    {{"-s", "99999999999"}, 1200, 9, INT32_MAX, 0},
    {{"-n", "-99999999999"}, 1200, INT32_MIN, 100000, 0},
    {{"-m", "-99999999999"}, INT32_MIN, 9, 100000, 0},
};

TEST(OptionsTest, NumbersBecomeSettings) {
  for (const OptionCase& row : kOptions) {
    std::string line;
    for (const std::string& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    resetdaemon();
    ASSERT_EQ(parse(row.args), 0);
    EXPECT_EQ(mark_interval, row.mark);
    EXPECT_EQ(num_logs, row.logs);
    EXPECT_EQ(size_log, row.size);
    EXPECT_EQ(debug, row.dbg);
  }
  resetdaemon();
}

TEST(OptionsTest, NamesAreTakenAsGiven) {
  resetdaemon();
  ASSERT_EQ(parse({"-f", "a\\b.conf", "-i", "x.pid", "-p", "\\socket\\syslog2"}), 0);
  EXPECT_STREQ(config_file, "a\\b.conf");
  EXPECT_STREQ(pid_file, "x.pid");
  EXPECT_STREQ(log_socket, "\\socket\\syslog2");
  resetdaemon();
}

// -S names the collectors' spool folder as given; -Q is KiB, read as the
// other numbers are (held at 32 bits), and kept in bytes.
TEST(OptionsTest, SpoolFolderAndBound) {
  struct Row {
    std::vector<std::string> args;
    const char* dir;  // nullptr: none, memory only
    int64_t bytes;
  };
  const Row rows[] = {
      {{}, nullptr, int64_t {64} << 20},
      {{"-S", "spool\\dir"}, "spool\\dir", int64_t {64} << 20},
      {{"-Q", "64", "-S", "/var/lib/jotterd"}, "/var/lib/jotterd", 65536},
      {{"-Q", "0"}, nullptr, 0},
      {{"-Q", "99999999999"}, nullptr, int64_t {INT32_MAX} * 1024},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    resetdaemon();
    ASSERT_EQ(parse(row.args), 0);
    if (row.dir == nullptr)
      EXPECT_EQ(spool_dir, nullptr);
    else
      EXPECT_STREQ(spool_dir, row.dir);
    EXPECT_EQ(spool_max, row.bytes);
  }
  resetdaemon();
}

TEST(OptionsTest, FaultsAreRefused) {
  const std::vector<std::string> faults[] = {{"-x"}, {"-f"},    {"-S"},
                                             {"-Q"}, {"extra"}, {"-d", "extra"}};
  for (const auto& args : faults) {
    SCOPED_TRACE(args[0]);
    resetdaemon();
    EXPECT_LT(parse(args), 0);
  }
  resetdaemon();
}

}  // namespace
