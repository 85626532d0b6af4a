// fuzzkit.h -- what the daemon's fuzz targets share: a sandbox directory that
// every path the daemon opens, renames or removes is confined to, a resolver
// stand-in that never leaves the process, two pseudo-terminals and a UDP peer
// drained by a background thread, and the per-run reset and checks.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "jotterd.h"

// Set up everything once (sandbox, terminals, peer, drain thread, standard
// output to /dev/null, TZ, JOTTERD_CONSOLE). Safe to call more than once.
// Paths are confined from resetfuzz() to cleansandbox().
void kitsetup();

// The sandbox root, where absolute and relative paths land ("/log/x" and
// "log/x" open <root>/log/x). It holds the directories log/
// and var/log/ and the link tty to the terminal ttyname().
const char* sandboxroot();
// The directory that holds the root; outside the confinement, so only the
// harness writes there (between runs).
const char* sandboxtop();
// <root>/name in buf (size bytes).
void sandboxpath(char* buf, size_t size, const char* name);

const char* ttyname_();      // slave side of the terminal destinations use
const char* consolename_();  // slave side of the console (JOTTERD_CONSOLE)

// The UDP peer that forwarded datagrams reach, bound to 127.0.0.1.
const sockaddr_in* peeraddr();
// A UDP socket bound to 127.0.0.<host> that sends datagrams to the daemon;
// host is 1, 2 or 3 (the stand-in names them differently).
int sendersock(int host);
// A UDP socket of the daemon bound to 127.0.0.1 (for inetsock); port in
// network byte order via inetaddr().
int daemoninetsock();
const sockaddr_in* inetaddr();

// Daemon-wide state to what start-up leaves, localhost "fuzzhost", the
// clock fixed at t, num_logs 2 and size_log as given; starts the run's
// confinement.
void resetfuzz(time_t t, int32_t sizelog);

// Remove everything the daemon created in the sandbox during a run and
// restore its fixed layout.
void cleansandbox();

// resetfuzz() notes which descriptors are open; checkfds() then fails the
// run on any descriptor opened and not closed, or closed that was open.
void notefds();
void checkfds(const char* where);

// Stop the run with a crash that libFuzzer records (message on stderr).
[[noreturn]] void fuzzfail(const char* what);
