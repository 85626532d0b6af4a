// state.cpp -- the one definition of the settings and the daemon-wide state.
#include "jotterd.h"

const char* log_socket = kDefaultSocket;
const char* config_file = kDefaultConfig;
const char* pid_file = kDefaultPid;
int32_t mark_interval = kDefaultMark;
int32_t num_logs = kDefaultNumLogs;
int32_t size_log = kDefaultSizeLog;
int32_t drop_udp = 0;
int32_t hostinentry = 0;
int64_t tcp_queue = kDefaultTcpQueue;
const char* spool_dir = nullptr;
int64_t spool_max = kDefaultSpoolMax;

logdest* destlist = nullptr;
logdest consdest {};
int32_t configured = 0;
int32_t inetinuse = 0;
int unixsock = -1;
int inetsock = -1;
in_port_t logport = 0;
char localhost[kHostMax + 1] = "";
char localdomain[kDomainSize] = "";
time_t now = 0;
int64_t nowusec = 0;
bool usecclock = false;
char stamp[kStampLen + 1] = "";
int32_t markseq = 0;
int32_t debug = 0;

// Every setting and variable back to its start value, as a new process has
// them; the list itself is dropped, not freed. For whoever runs the daemon's
// operations more than once in one process (tests, fuzzing).
void resetstate() {
  log_socket = kDefaultSocket;
  config_file = kDefaultConfig;
  pid_file = kDefaultPid;
  mark_interval = kDefaultMark;
  num_logs = kDefaultNumLogs;
  size_log = kDefaultSizeLog;
  drop_udp = 0;
  hostinentry = 0;
  tcp_queue = kDefaultTcpQueue;
  spool_dir = nullptr;
  spool_max = kDefaultSpoolMax;
  destlist = nullptr;
  consdest = logdest {};
  configured = 0;
  inetinuse = 0;
  unixsock = -1;
  inetsock = -1;
  logport = 0;
  localhost[0] = '\0';
  localdomain[0] = '\0';
  now = 0;
  nowusec = 0;
  usecclock = false;
  stamp[0] = '\0';
  markseq = 0;
  debug = 0;
}
