// collector.h -- the layers of a collector target ("@@host[:port]"),
// from the entry to the wire:
//   frame.cpp  an entry as one RFC 5424 message in its octet-counted frame;
//   queue.cpp  the frames that wait for the collector, in memory chunks,
//              until the collector's side has acknowledged them; it knows
//              nothing of connections;
//   link.cpp   the TCP connection: connects, back-off, time-outs, the
//              wait's part, writing the queue and reading what the kernel
//              acknowledged, the load, the reload and the stop;
//   relp.cpp   the RELP session on a link's connection ("@@relp://"): the
//              open, the window of commands, the answers that let entries
//              leave the queue, the close at the stop.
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

enum tcpstate : int8_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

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
