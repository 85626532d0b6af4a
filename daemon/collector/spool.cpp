// spool.cpp -- a collector's spool: the file in the spool folder (-S) that
// holds the target's frames that wait, so that a crash of the daemon loses
// none that it had accepted. Records are appended as a log file is written,
// one write each and no sync: a power loss costs what the kernel had not
// written back yet. Every record is checked whole when it is read, so a
// record that a crash tore is cut off, with one report, and never sent. The
// header keeps the offset of the first record that the collector has not
// acknowledged; acknowledged bytes go back to the file system as a backlog
// drains, and a spool all acknowledged is cut back to its header.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/collector.h"
#include "platform.h"

constexpr char kMagic[] = "jotterd-spool 1 ";  // then the offset in 15 digits and "\n"
constexpr int kMagicLen = sizeof kMagic - 1;
constexpr int kOffsetDigits = 15;
static_assert(kMagicLen + kOffsetDigits + 1 == kSpoolHeader, "the header's layout");
constexpr int kReadBytes = 64 * 1024;    // read at once, to check records or take them back
constexpr int64_t kFreeEvery = 1 << 20;  // acknowledged bytes given back to the file system at once
constexpr int kLenDigits = 4;            // a frame's LEN has at most these
static_assert(kFrameMax < 10000, "LEN fits its digits");
static_assert(kFrameMax + 1 <= kReadBytes, "a whole record fits one read");

// ==== Records ================================================================

// The record at p, with avail bytes there: the size of its frame ("LEN SP
// MSG"), 0 when more bytes are needed to tell, -1 when it is no record. A
// record is LEN in digits without a leading zero, a blank, MSG of LEN
// bytes beginning with "<", and a line feed; the frame is at most
// kFrameMax bytes.
static int32_t checkrecord(const char* p, int64_t avail) {
  int32_t len = 0;
  int digits = 0;
  for (; digits < avail && p[digits] >= '0' && p[digits] <= '9'; digits++) {
    if (digits == kLenDigits || (digits == 0 && p[0] == '0')) return -1;
    len = len * 10 + (p[digits] - '0');
  }
  if (digits == avail) return 0;
  int32_t frame = digits + 1 + len;
  if (digits == 0 || p[digits] != ' ' || len == 0 || frame > kFrameMax) return -1;
  if (avail > digits + 1 && p[digits + 1] != '<') return -1;
  if (avail <= frame) return 0;
  return p[frame] == '\n' ? frame : -1;
}

// One buffer for the reads of every spool. Records are read back from it
// while the bytes there are those of the spool that read them last, at
// their offset; a scan, a cut or a close ends that.
static char readbuf[kReadBytes];
static const tcpspool* readowner = nullptr;  // whose bytes readbuf holds for spoolnext
static int64_t readfrom = 0;                 // their offset in that file
static int64_t readlen = 0;                  // and how many

// The records from from to end of the file on fd, checked and counted
// into *records: where the first that is not whole and sound begins (end
// when all are), or -1 and errno when the file cannot be read.
static int64_t scan(int fd, int64_t from, int64_t end, int64_t* records) {
  readowner = nullptr;
  *records = 0;
  int64_t at = from;
  while (at < end) {
    int64_t want = end - at < kReadBytes ? end - at : kReadBytes;
    ssize_t got = pread(fd, readbuf, static_cast<size_t>(want), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    int64_t used = 0;
    for (int32_t f; (f = checkrecord(readbuf + used, got - used)) != 0; used += f + 1) {
      if (f < 0) return at + used;
      ++*records;
    }
    if (used == 0) return at;  // a record cut short by the end (it fits any one read)
    at += used;
  }
  return at;
}

// ==== The file ===============================================================

static void writeheader(tcpspool* s) {
  char h[kSpoolHeader + 1];
  snprintf(h, sizeof h, "%s%0*lld\n", kMagic, kOffsetDigits, static_cast<long long>(s->front));
  // A header that is not written leaves the old offset: entries that the
  // collector has would go again after a crash, none would be lost.
  if (pwrite(s->fd, h, kSpoolHeader, 0) == kSpoolHeader) s->headed = s->front;
}

// The header's offset, or -1 when the bytes are no header of a spool.
static int64_t readheader(const char* h) {
  if (memcmp(h, kMagic, kMagicLen) != 0 || h[kSpoolHeader - 1] != '\n') return -1;
  int64_t at = 0;
  for (int i = kMagicLen; i < kSpoolHeader - 1; i++) {
    if (h[i] < '0' || h[i] > '9') return -1;
    at = at * 10 + (h[i] - '0');
  }
  return at;
}

// The file ends at end from now on: the descriptor writes there.
static void cutfile(tcpspool* s, int64_t end) {
  int saved = errno;
  while (ftruncate(s->fd, end) != 0 && errno == EINTR) {
  }
  lseek(s->fd, end, SEEK_SET);
  s->size = end;
  if (readowner == s) readowner = nullptr;
  errno = saved;
}

// Bytes outside [A-Za-z0-9._:-], and a leading ".", become %XX: the name
// stays one name in the folder, never a hidden one, and tells its target.
static bool safename(const char* target, char* out, size_t size) {
  size_t n = 0;
  for (size_t i = 0; target[i] != '\0'; i++) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == ':' || c == '-' || (c == '.' && i > 0);
    if (n + (keep ? 1 : 3) >= size) return false;
    if (keep)
      out[n++] = static_cast<char>(c);
    else
      n += static_cast<size_t>(snprintf(out + n, 4, "%%%02X", c));
  }
  return snprintf(out + n, size - n, ".spool") < static_cast<int>(size - n);
}

static void reportpath(const tcpspool* s, const char* what, int err) {
  char text[sizeof s->path + 96];  // reporterr keeps what fits its report
  snprintf(text, sizeof text, "spool %s%s", s->path, what);
  errno = err;
  reporterr(text);
}

void spoolopen(tcptarget* t) {
  if (spool_dir == nullptr) return;
  auto* s = static_cast<tcpspool*>(calloc(1, sizeof(tcpspool)));
  if (s == nullptr) {
    reporterr("cannot allocate a spool");
    return;
  }
  s->fd = -1;
  int n = snprintf(s->path, sizeof s->path, "%s/", spool_dir);
  s->name = n;
  int fd = -1;
  int err = ENAMETOOLONG;
  if (n > 0 && n < static_cast<int>(sizeof s->path) &&
      safename(t->target.hostname, s->path + n, sizeof s->path - static_cast<size_t>(n))) {
    fd = openspool(spool_dir, s->path);
    err = errno;
  }
  if (fd < 0) {
    if (n >= static_cast<int>(sizeof s->path)) snprintf(s->path, sizeof s->path, "%s", spool_dir);
    reportpath(s,
               fd == kNotRegular ? ": no regular file"
               : fd == kInUse    ? ": in use by another line or daemon"
                                 : "",
               fd == -1 ? err : 0);
    free(s);
    return;
  }
  s->fd = fd;
  s->max = spool_max;
  struct stat st {};
  char h[kSpoolHeader];
  int64_t end = fstat(fd, &st) == 0 ? st.st_size : -1;
  ssize_t got = end > 0 ? pread(fd, h, kSpoolHeader, 0) : 0;
  int64_t front = got == kSpoolHeader ? readheader(h) : -1;
  if (end >= 0 && end < kSpoolHeader && got == end &&
      memcmp(h, kMagic, static_cast<size_t>(got < kMagicLen ? got : kMagicLen)) == 0) {
    // New, or a header that a crash cut in its first write: made anew.
    s->front = kSpoolHeader;
    writeheader(s);
    cutfile(s, kSpoolHeader);
    end = kSpoolHeader;
    front = kSpoolHeader;
  }
  if (end < 0 || got < 0 || front < 0) {
    reportpath(s, end < 0 || got < 0 ? "" : ": no spool of jotterd's",
               end < 0 || got < 0 ? errno : 0);
    close(fd);
    free(s);
    return;
  }
  // An offset beyond the end: the file was cut back to its header and a
  // crash came before the header said so; what follows it now is new.
  if (front < kSpoolHeader || front > end) front = kSpoolHeader;
  int64_t records = 0;
  int64_t sound = scan(fd, front, end, &records);
  if (sound < 0) {
    reportpath(s, "", errno);
    close(fd);
    free(s);
    return;
  }
  s->front = s->readat = s->freed = s->headed = front;
  s->size = end;
  cutfile(s, sound);
  // Told once the new list is in place: a report during the load reaches
  // only the console.
  s->cut = end - sound;
  s->news = s->cut > 0;
  s->records = s->unread = records;
  t->spool = s;
  if (records == 0 && s->size > kSpoolHeader) spoolsync(t);  // all acknowledged already
  if (debug) printf("spool %s: %lld entries\n", s->path, static_cast<long long>(records));
  refill(t);
}

// ==== Writing ================================================================

// Held like a file on a full disk: the failure is told once, the entries
// are counted, and a write is tried again a second later.
static void hold(tcpspool* s, int err) {
  s->held = true;
  s->retryusec = readclockusec() + kRetryUsec;
  if (!s->outage) {
    s->outage = true;
    s->holderr = err;
    s->news = true;
  }
}

int64_t spoolwrite(tcptarget* t, const iovec* iov, int records, int perrecord) {
  tcpspool* s = t->spool;
  if (s->held) {
    if (readclockusec() < s->retryusec) return 0;
    s->held = false;  // its try: a failure holds it again
  }
  int pieces = records * perrecord;
  size_t len = 0;
  for (int i = 0; i < pieces; i++) len += iov[i].iov_len;
  ssize_t n;
  do {
    n = writev(s->fd, iov, pieces);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<size_t>(n) == len) {
    s->size += n;
    s->records += records;
    if (s->outage) {
      s->outage = false;
      s->resumed += s->unwritten;
      s->unwritten = 0;
      s->news = true;
    }
    return records;
  }
  // A full file system (or a failing one): what the write took of a record
  // that it did not take whole is cut off, so that no torn record stays.
  int err = n < 0 ? errno : ENOSPC;
  int64_t whole = 0;
  int64_t bytes = 0;
  for (int r = 0; n > 0 && r < records; r++) {
    int64_t rec = 0;
    for (int i = 0; i < perrecord; i++) rec += static_cast<int64_t>(iov[r * perrecord + i].iov_len);
    if (bytes + rec > n) break;
    bytes += rec;
    whole++;
  }
  cutfile(s, s->size + bytes);
  s->records += whole;
  hold(s, err);
  return whole;
}

int spoolappend(tcptarget* t, const iovec* part, int n, uint32_t size) {
  static constexpr char kNl[] = "\n";
  tcpspool* s = t->spool;
  if (s->size - s->front + size + 1 > s->max) {
    s->dropped++;
    return 0;
  }
  iovec iov[4];
  if (n > 3) return -1;  // frames come in three parts at most
  for (int i = 0; i < n; i++) iov[i] = part[i];
  iov[n].iov_base = const_cast<char*>(kNl);
  iov[n].iov_len = 1;
  return spoolwrite(t, iov, 1, n + 1) == 1 ? 1 : -1;
}

// ==== Reading back ===========================================================

// The rest of the file from readat is no sound record: it is cut off,
// and the records there are gone.
static void cutunread(tcpspool* s) {
  s->cut += s->size - s->readat;
  s->news = true;
  s->records -= s->unread;
  s->unread = 0;
  cutfile(s, s->readat);
}

const char* spoolnext(tcptarget* t, uint32_t* size) {
  tcpspool* s = t->spool;
  if (s->unread == 0) return nullptr;
  for (int pass = 0; pass < 2; pass++) {
    if (readowner == s && s->readat >= readfrom && s->readat < readfrom + readlen) {
      const char* p = readbuf + (s->readat - readfrom);
      int32_t f = checkrecord(p, readfrom + readlen - s->readat);
      if (f > 0) {
        *size = static_cast<uint32_t>(f);
        return p;
      }
      if (f < 0) break;
    }
    if (pass == 1) break;  // a fresh read from readat ends before the record does
    int64_t want = s->size - s->readat < kReadBytes ? s->size - s->readat : kReadBytes;
    ssize_t got;
    do {
      got = pread(s->fd, readbuf, static_cast<size_t>(want), s->readat);
    } while (got < 0 && errno == EINTR);
    readowner = nullptr;
    if (got < 0) {
      if (s->readerr == 0) s->news = true;
      s->readerr = errno;
      return nullptr;  // tried again as the link drains memory
    }
    readowner = s;
    readfrom = s->readat;
    readlen = got;
  }
  cutunread(s);
  return nullptr;
}

void spooltaken(tcptarget* t, uint32_t size) {
  tcpspool* s = t->spool;
  s->readat += size + 1;
  s->unread--;
}

// ==== Acknowledgments ========================================================

void spoolacked(tcptarget* t, uint32_t size) {
  tcpspool* s = t->spool;
  s->front += size + 1;
  s->records--;
}

void spoolsync(tcptarget* t, int64_t lag) {
  tcpspool* s = t->spool;
  if (s == nullptr) return;
  if (s->records == 0 && s->size > kSpoolHeader) {
    // All acknowledged: the file goes back to its header. Cut first, then
    // the header: a crash between them leaves an offset beyond the end,
    // which reads as nothing to send.
    cutfile(s, kSpoolHeader);
    s->front = s->readat = s->freed = kSpoolHeader;
    writeheader(s);
    return;
  }
  if (s->front - s->headed <= lag) return;
  writeheader(s);
  // While a backlog lasts the file only grows at its end; what the
  // collector has acknowledged at its start goes back to the file system
  // a megabyte at a time.
  if (s->front - s->freed >= kFreeEvery) {
    punchhole(s->fd, s->freed > kSpoolHeader ? s->freed : kSpoolHeader, s->front);
    s->freed = s->front;
  }
}

// ==== Reports ================================================================

static void tellspool(const tcptarget* t, const char* before, int64_t n, const char* what) {
  char text[kReportMax];
  snprintf(text, sizeof text, "@@%s: %s%lld entries %s", t->target.hostname, before,
           static_cast<long long>(n), what);
  errno = 0;
  reporterr(text);
}

void spooltell(tcptarget* t, bool drops, bool last) {
  tcpspool* s = t->spool;
  if (s == nullptr) return;
  if (s->news) {
    // Taken first: a report may bring more news.
    int holderr = s->holderr;
    int readerr = s->readerr;
    int64_t cut = s->cut;
    int64_t resumed = s->resumed;
    s->holderr = s->readerr = 0;
    s->cut = s->resumed = 0;
    s->news = false;
    if (holderr != 0) reportpath(s, "", holderr);
    if (readerr != 0) reportpath(s, "", readerr);
    if (cut > 0) {
      char what[96];
      snprintf(what, sizeof what, ": torn or garbled end cut off, %lld bytes dropped",
               static_cast<long long>(cut));
      reportpath(s, what, 0);
    }
    if (resumed > 0) tellspool(t, "spool resumed, ", resumed, "not written");
  }
  if (s->dropped > 0 && (drops || s->size - s->front <= s->max / 2)) {
    int64_t n = s->dropped;
    s->dropped = 0;
    tellspool(t, "spool full, ", n, "dropped");
  }
  if (last && s->unwritten > 0) {
    int64_t n = s->unwritten;
    s->unwritten = 0;
    tellspool(t, "", n, "not written to the spool");
  }
}

int64_t spoolkeep(tcptarget* t) {
  tcpspool* s = t->spool;
  if (s == nullptr) return -1;
  spillqueue(t);
  spoolsync(t);
  return s->records;
}

void spoolclose(tcptarget* t) {
  tcpspool* s = t->spool;
  if (s == nullptr) return;
  spooltell(t, true, true);
  if (readowner == s) readowner = nullptr;
  close(s->fd);
  free(s);
  t->spool = nullptr;
}

// ==== Spools that no line names ==============================================

void spoolstale() {
  if (spool_dir == nullptr) return;
  DIR* dir = opendir(spool_dir);
  if (dir == nullptr) return;  // no folder yet: nothing kept
  constexpr size_t kSuffix = sizeof ".spool" - 1;
  for (const dirent* e; (e = readdir(dir)) != nullptr;) {
    size_t len = strlen(e->d_name);
    if (len <= kSuffix || strcmp(e->d_name + len - kSuffix, ".spool") != 0) continue;
    bool named = false;
    for (const logdest* d = destlist; d != nullptr && !named; d = d->next)
      named = d->kind == Kind::FORWTCP && d->tcp.spool != nullptr &&
              strcmp(d->tcp.spool->path + d->tcp.spool->name, e->d_name) == 0;
    if (named) continue;
    int fd = openat(dirfd(dir), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    char h[kSpoolHeader];
    int64_t records = 0;
    int64_t front = -1;
    int64_t sound = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        pread(fd, h, kSpoolHeader, 0) == kSpoolHeader && (front = readheader(h)) >= 0) {
      if (front < kSpoolHeader || front > st.st_size) front = kSpoolHeader;
      sound = scan(fd, front, st.st_size, &records);
    }
    close(fd);
    if (sound < 0 || records == 0) continue;
    char text[kReportMax + sizeof e->d_name];
    snprintf(text, sizeof text,
             "spool %s/%s: %lld entries (%lld bytes) kept; no line names its target", spool_dir,
             e->d_name, static_cast<long long>(records), static_cast<long long>(sound - front));
    errno = 0;
    reporterr(text);
  }
  closedir(dir);
}
