// jotterd.h -- the destination record, its kinds, the settings and all
// daemon-wide state of the log daemon, and the operations each subsystem
// offers the others. Every subsystem source includes this header.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <array>
#include <cstdint>
#include <ctime>

// ==== Sizes ================================================================

constexpr int kNumMasks = 25;   // facility indexes 0..23 and the mark slot
constexpr int kMarkSlot = 24;   // level-mask index of mark messages
constexpr int kHostMax = 120;   // longest host name kept (characters)
constexpr int kSavedMax = 119;  // longest message text saved for repeats
constexpr int kStampLen = 19;   // "YYYY-MM-DD HH.MM.SS"
static_assert(sizeof "YYYY-MM-DD HH.MM.SS" - 1 == kStampLen, "the stamp's layout");
constexpr int kPathArea = 660;           // storage shared by path and hostname+addr
constexpr int kPathMax = kPathArea - 1;  // longest path a record holds
constexpr int kMsgMax = 1024;            // bytes read of one datagram
constexpr int kReportMax = 1024;         // longest error report (characters + 1)
constexpr int kFaultMax = 112;           // a configuration fault text, terminator included
constexpr int kLineMax = 5120;           // configuration line buffer
constexpr int kNameMax = 1024;           // selector name buffer of the parser
constexpr int kCodeNameMax = 40;         // private lower-case copy in namecode
constexpr int kGenNameMax = kPathMax + 1 + 11 + 1;  // path "." number NUL
constexpr int kTickSeconds = 30;                    // alarm period
constexpr int kTtyRetries = 3;                      // reopen-and-retry rounds of a failing terminal
constexpr int kDomainSize = 256;                    // storage of localdomain, terminator included
static_assert(kDomainSize > kHostMax, "what follows the first dot of any kept name fits");

constexpr int64_t kRetryUsec = 1000000;  // a held destination tries once a second at most

// ==== Priorities ===========================================================

// A priority is facility * 8 + level; level 0 is the most severe, 7 the least.
constexpr unsigned kPriBits = 0x3FF;       // facilities 0..127: more is no priority
constexpr unsigned kFacilityBits = 0x3F8;  // the facility's part of a priority
constexpr unsigned kLevelBits = 7;         // the level's part
constexpr unsigned kOutsideKern = 0x40;    // uucp: a kern priority from outside becomes this

constexpr unsigned facilityof(unsigned pri) { return (pri & kFacilityBits) >> 3; }
constexpr unsigned levelof(unsigned pri) { return pri & kLevelBits; }
// The bit of pri's level in a level mask: level 0 is the top bit.
constexpr uint8_t levelbit(unsigned pri) { return static_cast<uint8_t>(1u << (7 - levelof(pri))); }
static_assert(facilityof(kOutsideKern) == 8 && levelof(kOutsideKern) == 0, "uucp, level bits free");

constexpr int kMarkFlag = 8;     // MARKMSG: the message is a mark message
constexpr int kPriReport = 43;   // syslog.err: the daemon's error reports
constexpr int kPriRestart = 46;  // syslog.info: the restart notice
constexpr int kPriMark = 6;      // the mark message (with kMarkFlag)
constexpr int kPriDefault = 13;  // user.notice: a message without prefix

// ==== Destination kinds ====================================================

// Scoped, so that FILE does not meet stdio's type of that name.
// FORWTCP is a collector reached over TCP: it owns the connection's
// descriptor in fd and a queue of framed entries (collector/).
enum class Kind : int16_t { UNUSED = 0, FILE = 1, TTY = 2, CONSOLE = 3, FORW = 4, FORWTCP = 5 };

constexpr std::array<const char*, 6> kindnames = {"UNUSED",  "FILE", "TTY",
                                                  "CONSOLE", "FORW", "FORWTCP"};

constexpr std::array<int32_t, 3> repeatintervals = {30, 120, 600};  // seconds, by backoff
constexpr int32_t kBackoffMax = static_cast<int32_t>(repeatintervals.size()) - 1;  // last index

// ==== The destination record ===============================================

// Where a FORW record sends; shares the path's storage.
struct forwtarget {
  char hostname[kHostMax + 1];  // target as written after "@"
  sockaddr_in addr;             // first IPv4 address, port logport
};
static_assert(sizeof(forwtarget) <= kPathArea, "hostname and addr share path's area");

// The entries for a collector, in frames of whole chunks: a frame never
// spans two chunks, so a connection that breaks can start the next one at a
// frame's first byte. The queue runs from its front (the first frame that
// the collector has not acknowledged whole) through the write point (the
// next byte to write) to its end; frames leave at the front once the
// collector's host has acknowledged them, and a break moves the write point
// back to the front, so that what it had not acknowledged goes again.
// Chunks are taken as the queue fills and given back as it drains (a few
// are kept for the next burst).
struct tcpchunk;
// The session of a collector over RELP, allocated at the load for such a
// target only (collector/collector.h).
struct relpsession;
// With -S, the file in the spool folder that holds a collector's entries
// that wait, so that a crash of the daemon loses none (collector/spool.cpp).
struct tcpspool;
// A TLS target's settings and session (collector/tls.cpp).
struct tlslink;

// A FORWTCP record's connection and queue; shares the path's storage.
struct tcptarget {
  forwtarget target;        // hostname as written after "@@", addr with the port
  char name[kHostMax + 1];  // the host part of hostname, as looked up
  in_port_t port;           // network byte order
  int8_t state;             // tcpstate in collector/link.cpp
  int8_t lasttry;           // at the stop: the last connect has been made
  int8_t blocked;           // the last write found the connection full
  int8_t proven;            // this connection has shown that it works
  int8_t noname;            // the last connect had no address for the name
  int8_t relp;              // the transport: 1 RELP ("relp://host"), 0 plain TCP
  int8_t ready;             // the link takes entries now: connected, a RELP session open
  int32_t retry;            // seconds of the back-off now in force: 1..30
  time_t retryat;           // when the next connect may start
  time_t upsince;           // when this connect began
  time_t firstack;          // the first acknowledgment on this connection; 0 before
  tcpchunk* head;           // the front's chunk
  tcpchunk* tail;           // newest chunk: framing into it
  tcpchunk* spare;          // drained chunks kept, a short list
  tcpchunk* wchunk;         // the write point's chunk
  uint32_t headframe;       // the front: where head's first frame not acknowledged begins
  uint32_t woff;            // the write point: bytes of wchunk written
  uint32_t frontacked;      // bytes of the front frame acknowledged
  int64_t unacked;          // bytes from the front to the write point
  int64_t queued;           // bytes from the write point to the end
  int64_t queuemax;         // the bound of queued, fixed when the record was loaded
  int64_t entries;          // frames from the front to the end
  int64_t dropped;          // frames refused since the last report
  int64_t takenhere;        // frames acknowledged by this connection before it was proven
  int64_t heard;            // bytes the collector sent on this connection
  int64_t again;            // frames put back by breaks, since the last report
  int64_t risked;           // frames possibly lost by breaks, since the last report
  time_t ackedsec;          // the second of the last acknowledgment on this connection
  int64_t ackednow;         // frames acknowledged in ackedsec
  int64_t ackedbefore;      // frames acknowledged in the second before ackedsec
  relpsession* session;     // RELP: the session's buffers and window; else nullptr
  tcpspool* spool;          // with -S: its spool file, from the load to the close; or nullptr
  tlslink* tls;             // a TLS target's block; nullptr for plain TCP
};
static_assert(sizeof(tcptarget) <= kPathArea, "the TCP state shares path's area");

// What a terminal, the console, a FIFO or a device did not take yet: whole
// entries or the rest of one, written when the device takes output again
// (writer.cpp). Only such records have one, from the load to the teardown.
struct stallbuf;

// One record per destination line of the configuration, linked in file
// order; allocated zero-filled, which is a valid UNUSED record that takes
// no message. Kinds FILE, TTY and CONSOLE own the descriptor in fd.
struct logdest {
  logdest* next;                 // following record of destlist
  Kind kind;                     // what the record stands for
  int16_t fd;                    // descriptor of FILE, TTY, CONSOLE
  time_t lastwrite;              // now at the writer's last call; 0 before
  uint8_t levelmask[kNumMasks];  // bit 1 << (7 - level) per facility index
  union {                        // path, or hostname and addr: never both
    char path[kPathArea];        // FILE, TTY, CONSOLE: name as written
    forwtarget forw;             // FORW
    tcptarget tcp;               // FORWTCP
  };
  char lasttext[kSavedMax + 1];   // last fresh message when under 120 chars
  char laststamp[kStampLen + 1];  // stamp of the last message taken
  char lasthost[kHostMax + 1];    // host of the last fresh message
  bool lasthostcut;               // lasthost holds the first 120 of a longer name
  int32_t lastpri;                // priority of the last fresh message
  int32_t lastlen;                // strlen(lasttext)
  int32_t repeats;                // repeats taken since the last output
  int32_t backoff;                // index into repeatintervals: 0..2
  int32_t filesize;               // FILE: bytes in the current file
  // A FILE that is no regular file when it is opened (a device, a FIFO) is
  // never rotated. Like a terminal or the console it is written without
  // waiting: what it does not take at once waits in out, and what does not
  // fit there is counted in unwritten.
  bool special;  // FILE: no regular file
  // An outage that passes (a full disk, no route, a name not resolved yet)
  // holds a FILE or FORW record instead of ending it: it keeps its kind and
  // takes part in routing, but its entries are counted, not written, except
  // for one try a second (retryusec) and one at every tick; a target whose
  // name has not resolved waits for the name instead.
  bool held;          // writes nothing, counts instead
  bool unresolved;    // FORW: the name has not resolved; addr holds no host
  int32_t unwritten;  // entries lost since the outage began; 0 outside one
  int64_t lastusec;   // FORWTCP: the stamp's time, in microseconds
  int64_t retryusec;  // held: the clock (microseconds) from which the next entry is tried
  stallbuf* out;      // TTY, FILE special: what waits for the device
};

inline const char* kindname(const logdest* d) { return kindnames[static_cast<size_t>(d->kind)]; }

// ==== Settings (command line; fixed after start-up) ========================

extern const char* log_socket;   // -p
extern const char* config_file;  // -f
extern const char* pid_file;     // -i
extern int32_t mark_interval;    // -m, stored in seconds
extern int32_t num_logs;         // -n
extern int32_t size_log;         // -s
extern int32_t drop_udp;         // -l: 1 drops what reaches the UDP socket
extern int32_t hostinentry;      // -H: entries carry the sender's host
extern int64_t tcp_queue;        // bytes a collector's queue may hold
extern const char* spool_dir;    // -S: the collectors' spool folder, or nullptr (memory only)
extern int64_t spool_max;        // -Q, stored in bytes: what a spool may hold unacknowledged

constexpr const char* kDefaultSocket = "\\socket\\syslog";
constexpr const char* kDefaultConfig = "\\mptn\\etc\\syslog.conf";
constexpr const char* kDefaultPid = "\\mptn\\etc\\syslog.pid";
constexpr int32_t kDefaultMark = 1200;
constexpr int32_t kDefaultNumLogs = 9;
constexpr int32_t kDefaultSizeLog = 100000;
constexpr int64_t kDefaultTcpQueue = 4 << 20;  // about a minute of a busy host
// 64 MiB a collector: about 330,000 entries of 200 bytes, close to an hour
// of a busy host's 100 entries a second (see jotterd(8), COLLECTORS).
constexpr int64_t kDefaultSpoolMax = int64_t {65536} * 1024;

constexpr const char* consname = "con";  // the console device's name

// ==== Daemon-wide state ====================================================

extern logdest* destlist;              // the configured destinations, in line order
extern logdest consdest;               // the console while no configuration is loaded
extern int32_t configured;             // 1 once a load has completed
extern int32_t inetinuse;              // 1 once the UDP socket is bound
extern int unixsock;                   // the local datagram socket
extern int inetsock;                   // the UDP socket, or -1
extern in_port_t logport;              // syslog/udp port, network byte order
extern char localhost[kHostMax + 1];   // this machine's name up to its first dot
extern char localdomain[kDomainSize];  // what follows that dot, or ""
extern time_t now;                     // set by routing and by the tick
extern int64_t nowusec;                // now in microseconds, read while a collector is configured
extern bool usecclock;                 // a collector is loaded: routing reads microseconds
extern char stamp[kStampLen + 1];      // now as local time
static_assert(sizeof stamp == sizeof logdest::laststamp, "a record keeps the whole stamp");
extern int32_t markseq;  // seconds towards the next mark
extern int32_t debug;    // -d count; trace when not 0

// ==== Operations ===========================================================

// state.cpp
void resetstate();  // every setting and variable to its start value

// startup.cpp: options, sockets and the receive loop
int parseoptions(int argc, char** argv);  // 0, or -1 after a usage fault
[[noreturn]] void showusage();
void prepconsole();  // consdest: CONSOLE on consname
int startup();       // up to the first load; 0 or -1
[[noreturn]] void receiveloop();
uint32_t serveonce();   // one wait and the datagrams it found;
                        // the signals it took, bit 1 << number
uint32_t serveround();  // what the sockets hold, up to 64 datagrams without
                        // a wait; a wait when both are empty; the signals
void drainsockets();    // at the stop: what the sockets hold

// intake.cpp
void splitmsgs(const char* host, char* buf, int len);
void parsemsg(const char* host, char* msg, size_t len);  // len: strlen(msg)

// routing.cpp
void logmsg(int pri, const char* text, const char* host, int flags);
// The same, for a text whose length the caller has: len is strlen(text).
void logmsg(int pri, const char* text, size_t len, const char* host, int flags);
bool consoletakes(int pri);     // a message of pri would reach the console
void flushrepeats(logdest* d);  // the repeat notice out, the back-off a step longer

// writer.cpp
void emitentry(logdest* d, const char* text);
// Terminals, FIFOs and devices never hold the loop: prepstall makes d's
// writes return at once and gives it its buffer (at the load; false after
// a report when there is no memory for it), freestall gives what waits one
// last try and counts the rest as lost (at the teardown). The wait watches
// the records whose buffer holds anything: watchstall adds them to
// writefds and returns the new nfds, servestall writes those found ready
// and returns how many of the set's bits were its own.
bool prepstall(logdest* d);
void freestall(logdest* d);
int watchstall(fd_set* writefds, int nfds);
int servestall(const fd_set* writefds);
// The tick: a record whose output is still stopped says what it lost so far.
void stalltick();
// What d lost and never said, said now (the record goes, or the daemon):
// "PATH: N entries not written", "HOST: N entries not sent"; the count is 0 then.
void reportlost(logdest* d);
// At the stop: the buffers get up to nanos to go out; then what is left in
// them, and what any destination lost and never said, is reported.
void stallstop(int64_t nanos);

// selector.cpp
// A forward target held while its name does not resolve is looked up again;
// once it resolves it is reported and used. retarget is the tick's,
// targetresolved the naming's when a late answer for name came in.
void retarget(logdest* d);
void targetresolved(const char* name);
struct codename {    // one row of a name table
  const char* name;  // nullptr ends the table
  int value;
};
extern const codename prioritynames[];
extern const codename facilitynames[];
void cfline(const char* line, logdest* d);
int namecode(const char* name, const codename* table);
in_port_t portnumber(const char* text);  // "1".."65535" in network order, else 0

// config.cpp
void init(int sig);
void freedests();  // tear down destlist (flushing repeats)
// A reload keeps what an outage cost: a record of the new list that names
// the path or target of an old record held, stopped or unresolved takes
// over its count and, where the kind is the same, its hold.
void adoptheld(logdest* d);

// rotation.cpp
void rotatelog(logdest* d);

// timer.cpp
void ontick(int sig);
void reporterr(const char* text);
[[noreturn]] void stopdaemon(int sig);

// peername.cpp
// A datagram of len bytes (NUL behind) from the UDP socket: routed at once
// under its sender's name when that is known, or when aside is false (then
// by the dotted quad, asking nothing); else it waits aside, behind the
// sender's earlier ones, until the name comes or its time is up (10 ms).
void takeremote(const sockaddr_in* from, char* buf, int len, bool aside);
// At the stop: what waits aside gets its answers for up to its deadline
// (10 ms at the most), then goes by its dotted quad.
void settlenames();
// The address of a forward target's name: 0 and *out, kNoName when the
// name does not resolve, kNotYet when the answer does not come within
// 10 ms (it is acted on when it comes, see servenames). An address
// written as such is taken without a lookup.
constexpr int kNoName = -1;
constexpr int kNotYet = -2;
int lookuptarget(const char* name, in_addr* out);
void forgetnames();  // a reload: every name learned so far is forgotten
// The first helper for senders' names, and with fortargets the one for
// targets' too, made ahead of need (each is otherwise made when first
// needed); false if they cannot be, after a report.
bool startnamer(bool fortargets);
// The receive loop's part: the descriptors of answers into the wait's set
// (the new top descriptor is returned) and *waitms lowered to the first
// deadline of what waits aside; after the wait, the answers taken in and
// acted on, and what is due filed (the result: how many of its
// descriptors were ready). Every pass calls both, waited or not.
int watchnames(fd_set* set, int top, int* waitms);
int servenames(const fd_set* set);

// collector/: collectors over TCP (frame.cpp, queue.cpp, link.cpp, relp.cpp, tls.cpp)
// after "@@": "[relp://|tls://|relp+tls://]host[:port]" and a TLS target's
// settings; FORWTCP, or UNUSED
void tcptarget_init(logdest* d, const char* hostport);
// The scheme of a TLS target: the length of "tls://" or "relp+tls://" when
// hostport (the text after "@@") begins with it, else 0. Such a target's
// settings follow it after a blank.
size_t tlsscheme(const char* hostport);
void tcpenqueue(logdest* d, const char* text, size_t len);  // one entry framed, or dropped
void tcpclose(logdest* d);  // its connection and queue go, what was left reported
// A reload: the old record of a collector waits for a line of the new list
// with the same target, which takes over its connection, queue and spool;
// the ones that no line took are closed once the new list is in place, so
// that what they could not send is told to it. Then every spool in the
// folder that no collector of the new list has open is told, with what it
// keeps (at start-up's load too).
void tcpcarry(logdest* d);
void tcpdropcarried();
// A late answer for name: the collectors that waited for it connect now.
void tcpresolved(const char* name);
// The wait's part: tcpwatch adds the connections to the sets and returns
// the new nfds, lowering *waitms to the next retry (to 0 while a small
// queue waits for the input to pause); tcpserve then notices closes,
// finishes connects, writes queues and starts due retries, and returns how
// many of the sets' descriptors were its own. idle: the wait found nothing.
int tcpwatch(fd_set* readfds, fd_set* writefds, int nfds, int* waitms);
int tcpserve(const fd_set* readfds, const fd_set* writefds, bool idle);
// The tick's part: what idle connections have taken leaves the queues, and
// the counts of entries dropped, put back or possibly lost are told.
void tcptick();
// At the stop: the queues written for up to nanos (one try to connect each,
// whatever the back-off), then what is left reported.
void tcpdrain(int64_t nanos);
void tcpreportunsent();
