// testutil.h -- what the daemon's unit tests share: a clean daemon state,
// a temp directory, destination records on real descriptors (files, a pty,
// a loopback UDP peer) and a clock the test sets.
#pragma once

#include <netinet/in.h>

#include <string>

#include "jotterd.h"

constexpr time_t kT0 = 1700000000;  // the tests' clock starts here

// Settings to their defaults, every daemon-wide variable to its start
// value, destlist emptied (descriptors closed, no flush), the console
// record prepared as start-up does, localhost "testhost", the clock at kT0,
// configured 1.
void resetdaemon();
void setclock(time_t t);  // the time the daemon sees from now on
std::string stampat(long t);                            // the stamp of kT0 + t
std::string entry(long t, const std::string& text);     // a FILE entry at kT0 + t
int openfds();                                          // descriptors this process holds

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string slurp(const std::string& path);           // "" when missing
void spew(const std::string& path, const std::string& text);

// A zero-filled record appended to destlist.
logdest* addrecord();
// A FILE record on path (opened append/create), every level of facilities
// 0..23 selected unless masks is given (25 bytes).
logdest* addfile(const std::string& path, const uint8_t* masks = nullptr);

// A pseudo-terminal in raw mode: the daemon writes to the slave side
// (name), the test reads the master.
struct Pty {
  int master = -1;
  int slave = -1;     // held open by the test so nothing is lost
  std::string name;
  Pty();
  ~Pty();
  std::string drain(int waitms = 200);  // what arrived, waiting up to waitms for the first byte
};

// A UDP socket bound to 127.0.0.1 on a free port.
struct UdpPeer {
  int fd = -1;
  sockaddr_in addr {};
  UdpPeer();
  ~UdpPeer();
  std::string receive(int waitms = 500);  // one datagram, "" on time-out
};
