// state.cpp -- the one definition of the settings and the daemon-wide state.
#include "jotterd.h"

const char* log_socket = kDefaultSocket;
const char* config_file = kDefaultConfig;
const char* pid_file = kDefaultPid;
int32_t mark_interval = kDefaultMark;
int32_t num_logs = kDefaultNumLogs;
int32_t size_log = kDefaultSizeLog;

logdest* destlist = nullptr;
logdest consdest{};
int32_t configured = 0;
int32_t inetinuse = 0;
int unixsock = -1;
int inetsock = -1;
in_port_t logport = 0;
char localhost[kHostMax + 1] = "";
char localdomain[256] = "";
time_t now = 0;
char stamp[kStampLen + 1] = "";
int32_t markseq = 0;
int32_t debug = 0;
