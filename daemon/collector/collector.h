// collector.h -- the layers of a collector target ("@@host[:port]"),
// from the entry to the wire:
//   frame.cpp  an entry as one RFC 5424 message in its octet-counted frame;
//   queue.cpp  the frames that wait for the collector, in memory chunks,
//              until the collector's side has acknowledged them; it knows
//              nothing of connections;
//   link.cpp   the TCP connection: connects, back-off, time-outs, the
//              wait's part, writing the queue and reading what the kernel
//              acknowledged, the load, the reload and the stop.
// What jotterd.h declares for collectors is the face of these; this header
// is what the layers share among themselves.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "jotterd.h"

constexpr int kFrameMax = 2048;             // the longest frame, with room to spare
constexpr int64_t kBatchBytes = 32 * 1024;  // written at once while input keeps coming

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
