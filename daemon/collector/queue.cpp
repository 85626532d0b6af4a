// queue.cpp -- the frames that wait for a collector. They live in chunks
// of whole frames, so that a connection that breaks can start the next one
// at a frame's first byte, and the queue is bounded in bytes not yet
// written (a connection that keeps up never comes near it). Chunks are
// taken as the queue fills and given back as it drains, a few kept for
// the next burst.
//
// With a spool, an entry that would wait goes there instead: when the link
// cannot take entries now, when the spool still holds entries not read
// back (they come first), or when memory already holds more than the link
// writes at once. The spool's records are read back into chunks as the
// link drains them, and its first records are then the queue's first
// frames; whatever memory holds that the spool does not comes after those,
// and goes to the spool's end before anything else does. While a collector
// takes entries as they come, none of this happens: memory serves it as
// without a spool, with no system call more.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "collector/collector.h"

constexpr uint32_t kChunkBytes = 64 * 1024 - 64;  // a chunk and its header in 64 KiB
constexpr int kSpareMax = 4;                      // drained chunks kept, for the part
                                                  // written and not yet acknowledged

struct tcpchunk {
  tcpchunk* next;
  uint32_t used;  // bytes of data filled with whole frames
  char data[kChunkBytes];
};

static_assert(kFrameMax <= static_cast<int>(kChunkBytes), "a frame fits a chunk");

// Bytes that memory may hold unwritten before entries go to the spool, and
// that reading back fills it up to: more than a batch of the link's, so
// that a collector that keeps up never meets the spool; little enough that
// a crash of the daemon loses little.
constexpr int64_t kSpoolAfter = 2 * int64_t {kChunkBytes};
static_assert(kSpoolAfter > kBatchBytes, "a batch waiting to be written is no backlog");

static tcpchunk* takechunk(tcptarget* t) {
  tcpchunk* c = t->spare;
  if (c != nullptr) {
    t->spare = c->next;
  } else {
    c = static_cast<tcpchunk*>(malloc(sizeof(tcpchunk)));
    if (c == nullptr) return nullptr;
  }
  c->next = nullptr;
  c->used = 0;
  return c;
}

static void givechunk(tcptarget* t, tcpchunk* c) {
  int kept = 0;
  for (const tcpchunk* s = t->spare; s != nullptr; s = s->next) kept++;
  if (kept < kSpareMax) {
    c->next = t->spare;
    t->spare = c;
  } else {
    free(c);
  }
}

// The frame that begins at p: its length, "LEN SP" included.
uint32_t framesize(const char* p) {
  uint32_t len = 0;
  uint32_t digits = 0;
  for (; p[digits] != ' '; digits++) len = len * 10 + static_cast<uint32_t>(p[digits] - '0');
  return digits + 1 + len;
}

// Room for one more frame of n bytes at the end; nullptr when there is no
// memory for a chunk. The write point of an empty queue is its first byte.
static char* frameroom(tcptarget* t, uint32_t n) {
  if (t->tail == nullptr || t->tail->used + n > kChunkBytes) {
    tcpchunk* c = takechunk(t);
    if (c == nullptr) return nullptr;
    if (t->tail == nullptr) {
      t->head = t->wchunk = c;
      t->headframe = t->woff = 0;
    } else {
      t->tail->next = c;
    }
    t->tail = c;
  }
  return t->tail->data + t->tail->used;
}

// n bytes have been written: the write point moves on.
void written(tcptarget* t, size_t n) {
  t->queued -= static_cast<int64_t>(n);
  t->unacked += static_cast<int64_t>(n);
  while (n > 0) {
    tcpchunk* c = t->wchunk;
    if (t->woff == c->used) {  // bytes remain, so a chunk follows
      t->wchunk = c->next;
      t->woff = 0;
      continue;
    }
    uint32_t take = c->used - t->woff;
    if (take > n) take = static_cast<uint32_t>(n);
    t->woff += take;
    n -= take;
  }
  if (t->spool != nullptr) {
    spoolsync(t);
    refill(t);
  }
}

// The collector's host has acknowledged the first taken bytes from the
// front: the frames wholly acknowledged leave, and the rest of taken is
// the part of the new front frame that it has. The frames that left.
int64_t acknowledged(tcptarget* t, int64_t taken) {
  int64_t frames = 0;
  for (tcpchunk* c = t->head; c != nullptr; c = t->head) {
    while (t->headframe < c->used) {
      uint32_t size = framesize(c->data + t->headframe);
      if (size > taken) {
        t->frontacked = static_cast<uint32_t>(taken);
        if (t->spool != nullptr) spoolsync(t, kSpoolLag);
        return frames;
      }
      t->headframe += size;
      t->unacked -= size;
      taken -= size;
      t->entries--;
      frames++;
      if (t->spool != nullptr && t->spool->records > t->spool->unread) spoolacked(t, size);
    }
    if (c == t->tail) {  // all taken: the chunk is refilled from its start
      c->used = 0;
      t->headframe = t->woff = 0;
      break;
    }
    t->head = c->next;
    t->headframe = 0;
    if (t->wchunk == c) {  // the write point was at its end
      t->wchunk = c->next;
      t->woff = 0;
    }
    givechunk(t, c);
  }
  t->frontacked = 0;
  if (t->spool != nullptr) spoolsync(t, kSpoolLag);
  return frames;
}

// The frames from the front to the write point: written, not acknowledged.
int64_t inflight(const tcptarget* t) {
  int64_t frames = 0;
  int64_t left = t->unacked;
  const tcpchunk* c = t->head;
  uint32_t at = t->headframe;
  while (left > 0) {
    if (at == c->used) {
      c = c->next;
      at = 0;
      continue;
    }
    uint32_t size = framesize(c->data + at);
    at += size;
    left -= size;
    frames++;
  }
  return frames;
}

// A connection broke: what it had not acknowledged goes again, from the
// front, the frame it cut whole. The frames put back.
int64_t putback(tcptarget* t) {
  int64_t frames = inflight(t);
  t->queued += t->unacked;
  t->unacked = 0;
  t->frontacked = 0;
  t->wchunk = t->head;
  t->woff = t->headframe;
  if (t->spool != nullptr) spillqueue(t);  // a crash now would lose it
  return frames;
}

void freequeue(tcptarget* t) {
  for (tcpchunk* c = t->head; c != nullptr;) {
    tcpchunk* next = c->next;
    free(c);
    c = next;
  }
  for (tcpchunk* c = t->spare; c != nullptr;) {
    tcpchunk* next = c->next;
    free(c);
    c = next;
  }
  t->head = t->tail = t->spare = t->wchunk = nullptr;
  t->queued = t->unacked = t->entries = 0;
  t->headframe = t->woff = t->frontacked = 0;
}

// A frame copied to the end of memory; false when there is no memory for it.
static bool tomemory(tcptarget* t, const iovec* part, int n, uint32_t size) {
  char* p = frameroom(t, size);
  if (p == nullptr) return false;
  for (int i = 0; i < n; i++) {
    memcpy(p, part[i].iov_base, part[i].iov_len);
    p += part[i].iov_len;
  }
  t->tail->used += size;
  t->queued += size;
  t->entries++;
  return true;
}

int64_t unspooled(const tcptarget* t) {
  const tcpspool* s = t->spool;
  return s == nullptr ? t->entries : t->entries - (s->records - s->unread);
}

bool spillqueue(tcptarget* t) {
  static constexpr char kNl[] = "\n";
  static iovec iov[1024];  // a frame and its line feed each: the most one write takes
  tcpspool* s = t->spool;
  if (s == nullptr) return false;
  int64_t skip = s->records - s->unread;  // the first frames: the spool has them
  int64_t left = t->entries - skip;
  assert(left == 0 || s->unread == 0);  // memory's own frames come after all the spool's
  const tcpchunk* c = t->head;
  uint32_t at = t->headframe;
  int n = 0;
  while (left > 0) {
    if (at == c->used) {  // frames remain, so a chunk follows
      c = c->next;
      at = 0;
      continue;
    }
    uint32_t size = framesize(c->data + at);
    if (skip > 0) {
      skip--;
      at += size;
      continue;
    }
    iov[n].iov_base = const_cast<char*>(c->data + at);
    iov[n++].iov_len = size;
    iov[n].iov_base = const_cast<char*>(kNl);
    iov[n++].iov_len = 1;
    at += size;
    left--;
    if (n < static_cast<int>(sizeof iov / sizeof iov[0]) && left > 0) continue;
    // Nothing is unread while memory holds what the spool does not: the
    // records written are in memory already.
    int64_t whole = spoolwrite(t, iov, n / 2, 2);
    s->readat = s->size;
    if (whole < n / 2) return false;
    n = 0;
  }
  return true;
}

void refill(tcptarget* t) {
  tcpspool* s = t->spool;
  if (s == nullptr) return;
  while (s->unread > 0 && t->queued < kSpoolAfter) {
    uint32_t size = 0;
    const char* frame = spoolnext(t, &size);
    if (frame == nullptr) return;
    iovec part {const_cast<char*>(frame), size};
    if (!tomemory(t, &part, 1, size)) return;
    spooltaken(t, size);
  }
}

// An entry that would wait goes to the spool's end, behind whatever memory
// holds that the spool does not. While memory has little to write and
// nothing waits unread in the spool, it is put into memory as well, so
// that no read brings it back. True when that is done, or the entry was
// dropped and counted; false when the spool is held and memory may keep
// the entry in its place (nothing waits unread in the spool).
static bool tospool(tcptarget* t, const iovec* part, int n, uint32_t size) {
  tcpspool* s = t->spool;
  int put = spillqueue(t) ? spoolappend(t, part, n, size) : -1;
  if (put > 0) {
    if (s->unread == 0 && t->queued < kSpoolAfter && tomemory(t, part, n, size))
      s->readat = s->size;
    else
      s->unread++;
  } else if (put < 0 && s->unread > 0) {
    s->unwritten++;  // it cannot keep its place behind what waits in the spool
  }
  if (s->news) spooltell(t, false);
  return put >= 0 || s->unread > 0;
}

void enqueueframe(tcptarget* t, const iovec* part, int n, uint32_t size) {
  const tcpspool* s = t->spool;
  if (s != nullptr && (!t->ready || s->unread > 0 || t->queued >= kSpoolAfter) &&
      tospool(t, part, n, size))
    return;
  if (t->queued + size > t->queuemax) {
    t->dropped++;
    return;
  }
  if (!tomemory(t, part, n, size)) t->dropped++;
}

int sendable(const tcptarget* t, iovec* iov, int max) {
  int n = 0;
  uint32_t from = t->woff;
  for (tcpchunk* c = t->wchunk; c != nullptr && n < max; c = c->next, from = 0) {
    if (c->used == from) continue;
    iov[n].iov_base = c->data + from;
    iov[n].iov_len = c->used - from;
    n++;
  }
  return n;
}

const char* nextframe(const tcptarget* t, uint32_t* size) {
  if (t->queued == 0) return nullptr;
  const tcpchunk* c = t->wchunk;
  uint32_t at = t->woff;
  while (at == c->used) {  // bytes remain, so a chunk follows
    c = c->next;
    at = 0;
  }
  *size = framesize(c->data + at);
  return c->data + at;
}
