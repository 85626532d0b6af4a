// fuzz_config.cpp -- fuzz target: a whole configuration file through the
// load, a few messages through the list it built, a reload of the same file
// and the final teardown; no descriptor may outlive its load.
//
// Input: the file's bytes. An empty input stands for a missing file, which
// loads the built-in configuration.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fuzzkit.h"
#include "jotterd.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr time_t kT0 = 1700000000;
char confpath[512];

void writeconf(const uint8_t* data, size_t size) {
  unlink(confpath);
  if (size == 0) return;
  int fd = open(confpath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fuzzfail("cannot write the configuration file");
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) fuzzfail("cannot write the configuration file");
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

// A few messages that between them reach most kinds of selector: a user
// notice twice (a repeat), kernel level from outside, the mark slot as an
// ordinary message, a mark, and "%" forms as text.
void route() {
  logmsg(kPriDefault, "fuzz: user notice", "fuzzhost", 0);
  logmsg(kPriDefault, "fuzz: user notice", "fuzzhost", 0);
  logmsg(0x40, "fuzz: kernel level from outside", "fuzzhost", 0);
  logmsg(198, "-- MARK --", "fuzzhost", 0);
  logmsg(kPriMark, "-- MARK --", localhost, kMarkFlag);
  logmsg(kPriReport, "jotterd: %n%s%x%p", localhost, 0);
  logmsg(191, "local7.debug", "fuzzhost", 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kitsetup();
  // Beside the sandbox root, so that the sandbox clean-up leaves it alone.
  snprintf(confpath, sizeof confpath, "%s/jotterd.conf", sandboxtop());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeconf(data, size);  // before the run's confinement starts
  resetfuzz(kT0, 300);
  config_file = confpath;
  configured = 0;
  inetsock = daemoninetsock();
  inetinuse = 1;
  logport = peeraddr()->sin_port;
  debug = 1;  // traces carry the line's text too

  init(0);
  route();
  init(0);  // a hang-up: the same file again
  route();
  freedests();
  configured = 0;
  cleansandbox();
  checkfds("after two loads");
  return 0;
}
