// collector.h -- the layers of a collector target ("@@host[:port]"),
// from the entry to the wire:
//   frame.cpp  an entry as one RFC 5424 message in its octet-counted frame;
//   queue.cpp  the frames that wait for the collector, in memory chunks,
//              until the collector's side has acknowledged them; it knows
//              nothing of connections; with a spool, what would wait goes
//              there and is read back into memory as the link drains it;
//   spool.cpp  with -S, the file of a target's frames that wait, so that a
//              crash of the daemon loses none: appended, checked when read,
//              freed as the collector acknowledges;
//   link.cpp   the TCP connection: connects, back-off, time-outs, the
//              wait's part, writing the queue and reading what the kernel
//              acknowledged, the load, the reload and the stop;
//   relp.cpp   the RELP session on a link's connection ("@@relp://"): the
//              open, the window of commands, the answers that let entries
//              leave the queue, the close at the stop;
//   tls.cpp    a TLS target's settings and its session over the link's
//              connection: the handshake, the collector's verification,
//              encrypted writes and what the collector's host acknowledged
//              of them; OpenSSL is loaded only once a TLS line is read.
// What jotterd.h declares for collectors is the face of these; this header
// is what the layers share among themselves.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "jotterd.h"

constexpr int kFrameMax = 2048;             // the longest frame, with room to spare
constexpr int64_t kBatchBytes = 32 * 1024;  // written at once while input keeps coming
// Seconds between two acknowledgments that show that a connection works.
constexpr int32_t kProveSeconds = 10;

// kHandshaking: a TLS target's connection, its session not yet verified.
enum tcpstate : int8_t { kIdle = 0, kConnecting = 1, kConnected = 2, kHandshaking = 3 };

// ==== queue.cpp ============================================================

// One frame of size bytes in n parts goes at the end of the queue, or is
// counted as dropped when the queue is full or has no memory for it.
void enqueueframe(tcptarget* t, const iovec* part, int n, uint32_t size);
// The frame that begins at p: its length, "LEN SP" included.
uint32_t framesize(const char* p);
// The bytes from the write point to the end, at most max pieces of them.
int sendable(const tcptarget* t, iovec* iov, int max);
// The whole frame at the write point, for a link that writes frame by
// frame (the write point then always is a frame's first byte); nullptr
// when nothing waits to be written.
const char* nextframe(const tcptarget* t, uint32_t* size);
// n bytes from the write point have been written: the write point moves on.
void written(tcptarget* t, size_t n);
// The collector's side has taken the first taken bytes from the front: the
// frames wholly taken leave, and the rest is the part of the new front
// frame that it has. The frames that left.
int64_t acknowledged(tcptarget* t, int64_t taken);
// The frames from the front to the write point: written, not acknowledged.
int64_t inflight(const tcptarget* t);
// A connection broke: what it had not acknowledged goes again, from the
// front, the frame it cut whole. The frames put back.
int64_t putback(tcptarget* t);
// All chunks go back to the heap; the queue is empty.
void freequeue(tcptarget* t);
// The frames memory holds that the spool does not (all of them without one).
int64_t unspooled(const tcptarget* t);
// Whatever memory holds that the spool does not goes to the spool's end, in
// order (at a break, at the stop, at a close); false when the spool could
// not take all of it (it is held, or there is none).
bool spillqueue(tcptarget* t);
// Spooled records read back into memory behind what it holds, while it has
// little to write (at the load, and as the link drains it).
void refill(tcptarget* t);

// ==== spool.cpp ============================================================

// The file of one target: a header, then one record per frame, the frame
// ("LEN SP MSG") and a line feed. The header is kSpoolHeader bytes of text,
// the magic and the offset of the first record not acknowledged:
//   "jotterd-spool 1 000000000000032\n"
constexpr int kSpoolHeader = 32;

struct tcpspool {
  int fd;             // read and written at the offsets below; locked to this daemon
  int64_t size;       // the file's end, where the next record goes
  int64_t front;      // the first record not acknowledged
  int64_t headed;     // the offset that the header holds: front, or behind it
  int64_t readat;     // the first record not yet read into memory
  int64_t records;    // records from front to size
  int64_t unread;     // records from readat to size; those before it are the
                      // queue's first frames in memory (records - unread)
  int64_t max;        // the bound of size - front, fixed when the record was loaded
  int64_t freed;      // acknowledged bytes before it have gone back to the file system
  int64_t dropped;    // entries refused by the bound since the last report
  int64_t unwritten;  // entries lost to the hold in force
  int64_t retryusec;  // held: the clock (microseconds) from which a write is tried
  bool held;          // the file system refused a write: entries are counted, not written
  bool outage;        // a hold was told and has not ended with a write
  // What happened in the middle of a write or a read of the queue's, told
  // once the queue is whole again (a report is routed, and may come back to
  // this very collector): news is set while any of these waits.
  bool news;
  int holderr;      // the error that began a hold
  int readerr;      // a read back that failed
  int64_t cut;      // bytes of a torn or garbled end cut off
  int64_t resumed;  // entries lost to a hold that has ended
  int name;         // where the file's own name begins in path
  char path[4096];  // spool_dir "/" name
};

// A target just loaded gets its spool when -S names a folder: the file is
// opened (made with its header when new), its records checked and counted,
// a torn or garbled end cut off (told once the new list is in place), and
// the first records read into memory; without a spool the target keeps its
// entries in memory only.
void spoolopen(tcptarget* t);
// One record at the spool's end from frame parts (n of them, size bytes in
// all) followed by the line feed: 1, or 0 when the bound dropped it
// (counted), or -1 when the spool is held and did not take it.
int spoolappend(tcptarget* t, const iovec* part, int n, uint32_t size);
// Records already in memory at the spool's end: iov holds perrecord pieces
// for each of the records, the last being the line feed. The records
// written whole; the spool is held at a failure, and what a failed write
// left of a record is cut off.
int64_t spoolwrite(tcptarget* t, const iovec* iov, int records, int perrecord);
// The next record to read into memory: its frame (without the line feed)
// and the frame's size; nullptr when none is unread, or when the rest of
// the file turned out to be garbled (then cut off, with one report).
const char* spoolnext(tcptarget* t, uint32_t* size);
// The record that spoolnext gave is in memory now.
void spooltaken(tcptarget* t, uint32_t size);
// The queue's first frame, of size bytes, was acknowledged: it leaves the spool.
void spoolacked(tcptarget* t, uint32_t size);
// The header's offset written when acknowledgments moved it past lag
// bytes (0: at all); a spool all acknowledged is cut back to its header.
// The queue calls it with kSpoolLag for acknowledgments, which may come a
// frame at a time, and with 0 once a write of the link and at the tick.
constexpr int64_t kSpoolLag = 64 * 1024;  // acknowledged bytes a crash may send again
void spoolsync(tcptarget* t, int64_t lag = 0);
// What waits in the news is told, and the entries that the bound dropped
// since the last report (when drops is set, else only once the spool is
// back to half its bound); last (the stop, a close) tells what a hold
// still in force lost so far.
void spooltell(tcptarget* t, bool drops, bool last = false);
// At the stop and at a close: what memory holds goes to the spool and the
// header is written. The entries the spool keeps for the next start.
int64_t spoolkeep(tcptarget* t);
// The close: what is left to tell is told, with the entries that a hold
// still in force lost, and the file is closed; the record has no spool.
void spoolclose(tcptarget* t);
// Every spool in the folder that no loaded collector has open, with the
// entries it keeps (at each load).
void spoolstale();

// ==== link.cpp =============================================================

// The connection has shown that it works: the back-off starts over.
void proven(logdest* d);
// One report of a count, "@@HOST: BEFORE N entries WHAT".
void tellcount(const logdest* d, const char* before, int64_t n, const char* what);
// Whole seconds to time as milliseconds for the wait, 0 once it has come.
int64_t untilms(time_t when, time_t now);
// *waitms down to ms (from -1, no bound, to anything).
void lowerwait(int* waitms, int64_t ms);

// ==== relp.cpp =============================================================

constexpr int kRelpWindow = 128;            // commands without an answer, at most
constexpr uint16_t kRelpPort = 2514;        // "@@relp://host" without a port
constexpr uint32_t kRelpSendBytes = 65536;  // whole wire frames waiting for the socket
constexpr uint32_t kRelpDataMax = 4096;     // the longest DATA taken from a collector
constexpr uint32_t kRelpTxnrMax = 999999999;

enum relpkind : int8_t { kOpenCmd = 0, kSyslogCmd = 1, kCloseCmd = 2 };

// A command sent and not yet answered: its number, what it is, the
// queue's frame it carries (size 0 for open and close), and where its
// bytes lie in what this connection was given.
struct relpcmd {
  uint32_t txnr;
  uint32_t size;
  int64_t begin;  // its first byte, counted from the connection's start
  int64_t end;    // past its last byte
  int8_t kind;    // relpkind
};

// A RELP target's session, one block from the load to the teardown; a
// reload carries it with the record. The queue's write point runs ahead
// of the socket by what out holds: frames go there whole, with their
// command around them, and the window holds one entry per command until
// its answer comes.
struct relpsession {
  relpcmd window[kRelpWindow + 1];  // a ring, the oldest at first; the close may be one more
  int32_t first;                    // the oldest command's slot
  int32_t waiting;                  // commands without an answer
  uint32_t txnr;                    // the last number given on this connection
  time_t waitfrom;                  // since when an answer is awaited
  int64_t given;                    // bytes put into out on this connection
  int64_t sent;                     // bytes of them written into the socket
  int64_t closeat;                  // at the stop (monotonic nanos): the close goes by then
  int8_t closing;                   // the close has been given
  int8_t closed;                    // the stop's close has been answered
  uint32_t outat;                   // out: the first byte not yet written
  uint32_t outlen;                  // out: bytes held
  uint32_t inlen;                   // in: bytes of answers not yet taken
  int64_t refused;                  // entries refused, since the last report
  int64_t dupes;                    // entries possibly duplicated, since the last report
  char refusal[80];                 // the collector's answer to the last one refused
  char out[kRelpSendBytes];
  char in[2 * kRelpDataMax];  // an answer whole, its header and what follows it
};

// The session's block for t, at the load; false after a report when there
// is no memory for it. relpfree gives it back.
bool relpprepare(tcptarget* t);
void relpfree(tcptarget* t);
// The TCP connect has completed: a new session, its open given.
void relpopen(logdest* d);
// The wait's part of a connected RELP target: the socket for writing when
// out waits for room, *waitms lowered to the next deadline (the open's
// answer, an answer, the close at the stop) or to 0 while a small queue
// waits for the input to pause.
void relpwatch(const logdest* d, fd_set* writefds, int* waitms);
// After the wait: answers read and acted on, deadlines checked, frames
// given and written. 0 while the session goes on (or it was closed in
// order at the stop); -1 when the connection must end, with errno and
// *what for the report.
int relpserve(logdest* d, bool readable, bool writable, bool idle, const char** what);
// The connection broke: the session's counts are taken (entries wholly
// written and not answered: possibly duplicated), what was not answered
// goes back into the queue; the entries of it that had reached the socket.
int64_t relpbreak(logdest* d);
// At the stop: whether the target still has work (entries not answered,
// a session not closed); its close is given by closeat (monotonic nanos).
bool relpstopping(logdest* d, int64_t closeat);
// The stop's time is up, or the record goes: a connection still open is
// closed, what it had not answered goes back into the queue.
void relpfinish(logdest* d);
// The counts since the last report: entries refused, possibly duplicated.
void relptellcounts(logdest* d);

// ==== tls.cpp ==============================================================

constexpr int kTlsPort = 6514;            // syslog over TLS
constexpr int kTlsHandshakeSeconds = 10;  // from the connect's end to a verified session
// After a handshake in which the collector asked for a client certificate,
// seconds the session waits for the collector's first word (its session
// ticket), which tells that it took the certificate, or no word at all.
constexpr int kTlsSettleSeconds = 2;
constexpr int kTlsWhyMax = 160;  // a refusal's reason, terminator included

// A TLS target's settings from the words after it (options, "" for none):
// a new block for t, its files read now. False after a reported fault in
// the words (the line is then ignored); files that cannot be read, or a
// TLS library that cannot be loaded, are reported, and the target holds
// its entries until a reload brings settings it can use (tlsusable).
bool tlsload(tcptarget* t, const char* options);
bool tlsusable(const tcptarget* t);
// A reload: t has the old record's connection and its block; fresh is the
// new line's. With the same settings (tlssame) the new block takes the
// session (true); else the session is ended, and the caller has closed the
// connection made under the old ones. The old block goes.
bool tlssame(const tlslink* old, const tlslink* fresh);
bool tlscarry(tcptarget* t, tlslink* fresh);
// The block and any session go.
void tlsfree(tcptarget* t);

// A session over the connected fd, verified against t->name. 0, or -1 and errno.
int tlsbegin(tcptarget* t, int fd);
// One step of the handshake, without waiting: 1 once the collector is
// verified and the session can take entries, 0 while it goes on (read, or
// write when tlswantswrite), -1 when it failed, tlswhy telling why.
int tlshandshake(tcptarget* t);
bool tlswantswrite(const tcptarget* t);
// When the handshake must be looked at again whatever the connection does
// (the settle's end), 0 for no such time.
time_t tlsdue(const tcptarget* t);
const char* tlswhy(const tcptarget* t);
// The failure that tlswhy tells was not yet reported in this outage: it
// is noted as reported now. tlsproven: the outage is over.
bool tlsnews(tcptarget* t);
void tlsproven(tcptarget* t);
// Encrypts and writes what the connection takes of buf now: the count of
// buf's bytes, or -1 and errno (EAGAIN when it takes nothing now; then
// the same bytes, or more of them, must come again).
ssize_t tlssend(tcptarget* t, const char* buf, size_t len);
// What the collector sent into buf: the count, 0 when it ended the session
// in order, -1 and errno (EAGAIN: nothing now; EPROTO: tlswhy tells).
ssize_t tlsrecv(tcptarget* t, char* buf, size_t len);
// The session holds what the collector sent, read from the connection and
// not yet taken: the wait would not see it.
bool tlspending(const tcptarget* t);
// Bytes of the queue written into the session on fd that the collector's
// host has not acknowledged: the kernel's count of the connection's
// bytes (SIOCOUTQ) told in the queue's bytes; -1 when it cannot be told.
int64_t tlsunacked(tcptarget* t, int fd);
// The session goes; orderly: a close_notify is written first, if the
// connection takes it now.
void tlsend(tcptarget* t, bool orderly);
