// testutil.h -- what the daemon's unit tests share: a clean daemon state,
// a temp directory, destination records on real descriptors (files, a pty,
// a loopback UDP peer), a clock the test sets and standard output caught.
// The file helpers that the end-to-end tests use too come from support.h.
#pragma once

#include <netinet/in.h>

#include <string>

#include "jotterd.h"
#include "support.h"

constexpr time_t kT0 = 1700000000;  // the tests' clock starts here

// Settings to their defaults, every daemon-wide variable to its start
// value, destlist emptied (descriptors closed, no flush), the console
// record prepared as start-up does, localhost "testhost", the clock at kT0,
// configured 1.
void resetdaemon();
void setclock(time_t t);                             // the time the daemon sees from now on
std::string stampat(long t);                         // the stamp of kT0 + t
std::string entry(long t, const std::string& text);  // a FILE entry at kT0 + t

// Until called again for it with err 0, every writev to the file that
// path names now (known by its inode, whatever descriptor or name leads to
// it) fails with err; a few files may fail at once, and an empty path ends
// them all. failsends makes every sendto fail so. resetdaemon ends both.
// failedcalls counts the calls that failed so, since the process began.
void failwrites(const std::string& path, int err);
void failsends(int err);
int failedcalls();

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A zero-filled record appended to destlist.
logdest* addrecord();
// A FILE record on path (opened append/create), every level of facilities
// 0..23 selected unless masks is given (25 bytes).
logdest* addfile(const std::string& path, const uint8_t* masks = nullptr);

// A pseudo-terminal in raw mode: the daemon writes to the slave side
// (name), the test reads the master.
struct Pty {
  int master = -1;
  int slave = -1;  // held open by the test so nothing is lost
  std::string name;
  Pty();
  ~Pty();
  std::string drain(int waitms = 200);  // what arrived, waiting up to waitms for the first byte
};

// A local datagram socket bound at name ("@..." abstract), as start-up
// binds log_socket; the test fails when it cannot be made.
int boundlocal(const std::string& name);

// One datagram waiting on fd within waitms, or "" when none came.
std::string receiveon(int fd, int waitms = 200);

// A UDP socket bound to 127.0.0.1 on a free port.
struct UdpPeer {
  int fd = -1;
  sockaddr_in addr {};
  UdpPeer();
  ~UdpPeer();
  std::string receive(int waitms = 500);  // one datagram, "" on time-out
};

// Standard output goes to a file of its own from construction until text(),
// which gives what arrived: the daemon's trace, read back.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // ends a capture that text() did not
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text();

 private:
  void end();
  int saved_ = -1;  // the real standard output
  int file_ = -1;   // where it goes meanwhile
};

// Standard error is a stream socket, as a service manager's journal gives
// it, from construction to destruction; JOURNAL_STREAM names it unless
// told otherwise (named(false): the variable names another stream).
class JournalStream {
 public:
  JournalStream();
  ~JournalStream();
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;
  void named(bool yes);
  const std::string& name() const { return own_; }  // "device:inode" of the stream
  std::string text();                               // what arrived so far

 private:
  int saved_ = -1;  // the real standard error
  int ours_ = -1;   // the journal's end
  std::string own_;
};
