// peername.cpp -- names the sender of a UDP datagram from its address, with
// this machine's own domain stripped, so that repeats tell hosts apart; and
// resolves the names of forward targets. The receive loop never waits for
// a sender's name, and a target's name holds it a few milliseconds at most.
//
// The resolver's calls block for as long as a silent name server makes
// them, so they run in helper threads over pipes: up to four for senders,
// one question each, so that one slow lookup never holds the others; and
// one for forward targets, whose questions so never queue behind a
// sender's. A datagram whose sender is not named yet waits aside, in a
// small fixed set, until the answer comes or its time is up; meanwhile the
// loop serves both sockets. Names learned are kept for a minute, so most
// datagrams need no lookup at all; a reload forgets them. A target written
// as an address needs no lookup and no helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

constexpr int64_t kAnswerNanos = 10'000'000;       // a datagram waits this long for a name
constexpr int64_t kColdNanos = 250'000'000;        // the same until the first answer came
constexpr int64_t kReuseNanos = 60'000'000'000;    // the longest a name is used once learned
constexpr int64_t kRestartNanos = 30'000'000'000;  // a helper that failed to start: tried again
constexpr int kRows = 64;                          // senders whose names are kept
constexpr int kNameRoom = 1024;                    // a kept name; longer ones are cut
constexpr int kSenderHelpers = 4;                  // senders' lookups at once
constexpr int kTargetsOut = 8;                     // targets' questions at once
constexpr int kTargetRows = 8;                     // targets whose addresses are kept
constexpr int kAsideMax = 64;                      // datagrams waiting for a name

static char dotted[32];  // the dotted quad; every conversion overwrites it

static void formquad(in_addr addr) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// ==== The lookup helpers ===================================================

enum class Ask : int32_t { NAME, ADDRESS };

// A question to a helper, which sends it back with the answer filled in.
struct question {
  Ask ask;
  uint32_t generation;       // forgetnames() makes older answers stale
  in_addr addr;              // NAME: what is asked about; ADDRESS: the answer
  int32_t found;             // the resolver had an answer
  char name[kNameRoom + 1];  // NAME: the answer; ADDRESS: what is asked about
};
static_assert(sizeof(question) <= PIPE_BUF, "a question passes a pipe in one piece");

// The pipes of one kind of question and the helpers that read them. The
// loop's ends never block; a helper blocks in its read and in the resolver.
struct lane {
  int ask = -1;           // the loop writes questions here
  int answer = -1;        // and reads answers here
  int helperask = -1;     // where the helpers read the questions
  int helperanswer = -1;  // and write the answers
  int helpers = 0;        // threads reading this lane
};

static lane senders;             // reverse lookups of UDP senders
static lane targets;             // forward targets' names
static uint32_t generation = 1;  // of the names now valid

// Takes one question at a time, whoever of the lane's helpers reads it first.
static void* helper(void* arg) {
  const lane* l = static_cast<const lane*>(arg);
  question q;
  while (read(l->helperask, &q, sizeof q) == static_cast<ssize_t>(sizeof q)) {
    if (q.ask == Ask::NAME)
      q.found = reversename(&q.addr, q.name, sizeof q.name);
    else
      q.found = resolvehost(q.name, &q.addr) == 0;
    if (write(l->helperanswer, &q, sizeof q) != static_cast<ssize_t>(sizeof q)) break;
  }
  return nullptr;
}

struct asked {  // a question with a helper, as the loop keeps it
  bool out;
  uint32_t generation;
  in_addr addr;             // a sender's
  char name[kHostMax + 1];  // a target's
};

static asked senderq[kSenderHelpers];
static asked targetq[kTargetsOut];
static int sendersout = 0;
static int targetsout = 0;
static bool answered = false;  // a sender's answer came: the name service is set up

static void closelane(lane* l) {
  for (int* fd : {&l->ask, &l->answer, &l->helperask, &l->helperanswer}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  l->helpers = 0;
}

// A child of fork has no helpers: it makes its own when it needs them,
// and waits for their first answer as a new daemon does. What waits aside
// stays and goes by its dotted quad in time.
static void afterfork() {
  closelane(&senders);
  closelane(&targets);
  for (asked& a : senderq) a.out = false;
  for (asked& a : targetq) a.out = false;
  sendersout = 0;
  targetsout = 0;
  answered = false;
}

static bool openlane(lane* l) {
  if (l->ask >= 0) return true;
  static bool forkhandled = false;
  if (!forkhandled) forkhandled = pthread_atfork(nullptr, nullptr, afterfork) == 0;
  int q[2];
  int a[2];
  if (pipe2(q, O_CLOEXEC) != 0) return false;  // with the pipe's errno
  if (pipe2(a, O_CLOEXEC) != 0) {
    int err = errno;
    close(q[0]);
    close(q[1]);
    errno = err;
    return false;
  }
  fcntl(q[1], F_SETFL, O_NONBLOCK);
  fcntl(a[0], F_SETFL, O_NONBLOCK);
  l->ask = q[1];
  l->helperask = q[0];
  l->answer = a[0];
  l->helperanswer = a[1];
  return true;
}

// One more helper on l; false with errno when the pipes or the thread
// cannot be made.
static bool addhelper(lane* l) {
  if (!openlane(l)) return false;
  int err = startthread(helper, l);
  if (err != 0) {
    errno = err;
    return false;
  }
  l->helpers++;
  return true;
}

// Helpers are made when first needed (the first sender not named yet, the
// first target written as a name), not at start-up: once a process has a
// second thread, the C library's calls that may be cancellation points
// (recv, writev, select) take a slower way, for every message, and a daemon
// that takes no UDP from other hosts never needs a helper. A helper that cannot
// be made (a task or address-space limit) is said once, and under a
// service manager in the journal too, where the unit's status shows it
// whatever the configuration does with the report; none is tried again for
// a while. Meanwhile senders keep their dotted quads, targets written as
// names stay held, and targets written as addresses are used as ever.
static int64_t failedat = 0;  // monotonic, when a start last failed; 0: none did

static void cannotstart(int err) {
  static bool told = false;
  if (told) return;
  told = true;
  constexpr const char* kText = "cannot start the name lookup helper";
  bool journal = !consoletakes(kPriReport) && stderrisjournal();  // else the report goes there
  errno = err;
  reporterr(kText);
  if (journal) {
    char text[kReportMax];
    snprintf(text, sizeof text, "jotterd: %s: %s", kText, strerror(err));
    tojournal(text);
  }
}

static bool grow(lane* l) {
  if (failedat != 0 && monotonicnanos() - failedat < kRestartNanos) return false;
  int saved = errno;
  bool up = addhelper(l);
  if (!up) {
    failedat = monotonicnanos();
    cannotstart(errno);
  }
  errno = saved;
  return up;
}

bool startnamer(bool fortargets) {
  bool up = senders.helpers > 0 || grow(&senders);
  return up && (!fortargets || targets.helpers > 0 || grow(&targets));
}

// One answer from a lane into *q; false when none is there.
static bool readanswer(const lane& l, question* q) {
  int saved = errno;
  bool got = read(l.answer, q, sizeof *q) == static_cast<ssize_t>(sizeof *q);
  errno = saved;
  return got;
}

static bool sendquestion(const lane& l, const question& q) {
  int saved = errno;
  bool sent = write(l.ask, &q, sizeof q) == static_cast<ssize_t>(sizeof q);
  errno = saved;
  return sent;
}

// ==== Names learned ========================================================

struct namerow {
  in_addr addr;
  uint32_t generation;  // a row of an older one is free
  int64_t learned;      // monotonic
  bool known;           // the resolver had a name; else the dotted quad stands
  char name[kNameRoom + 1];
};

static namerow rows[kRows];
static int lastrow = 0;  // where the last sender was found: most often the next

static bool fresh(int64_t learned, int64_t at) { return at - learned < kReuseNanos; }

// A row of the names now valid, learned less than a minute before at.
static bool valid(const namerow& r, int64_t at) {
  return r.generation == generation && fresh(r.learned, at);
}

static const namerow* findrow(in_addr addr) {
  int64_t at = monotonicnanos();
  if (rows[lastrow].addr.s_addr == addr.s_addr && valid(rows[lastrow], at)) return &rows[lastrow];
  for (int i = 0; i < kRows; i++) {
    if (rows[i].addr.s_addr == addr.s_addr && valid(rows[i], at)) {
      lastrow = i;
      return &rows[i];
    }
  }
  return nullptr;
}

// The row a new answer goes into, in a table of n rows: the valid row that
// same() says is of the same key, else a free one (of an older
// generation), else the oldest. Rows are touched only as they are filled:
// a table costs no memory before it is used.
template <typename Row, typename Same>
static Row& pickrow(Row* table, int n, Same same) {
  int oldest = 0;
  for (int i = 0; i < n; i++)
    if (table[i].generation == generation && same(table[i])) return table[i];
  for (int i = 0; i < n; i++) {
    if (table[i].generation != generation) return table[i];
    if (table[i].learned < table[oldest].learned) oldest = i;
  }
  return table[oldest];
}

static const namerow* learnname(const question& q) {
  namerow& r =
      pickrow(rows, kRows, [&](const namerow& x) { return x.addr.s_addr == q.addr.s_addr; });
  r.generation = generation;
  r.addr = q.addr;
  r.learned = monotonicnanos();
  r.known = q.found != 0;
  memcpy(r.name, q.name, sizeof r.name);
  r.name[kNameRoom] = '\0';
  return &r;
}

// The same for forward targets: the addresses of names that resolved.
struct targetrow {
  uint32_t generation;
  int64_t learned;
  in_addr addr;
  char name[kHostMax + 1];
};

static targetrow targetrows[kTargetRows];

static const targetrow* findtarget(const char* name) {
  int64_t at = monotonicnanos();
  for (const targetrow& r : targetrows)
    if (r.generation == generation && fresh(r.learned, at) && strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

static void learntarget(const question& q) {
  targetrow& r = pickrow(targetrows, kTargetRows,
                         [&](const targetrow& x) { return strcmp(x.name, q.name) == 0; });
  r.generation = generation;
  r.learned = monotonicnanos();
  r.addr = q.addr;
  memcpy(r.name, q.name, sizeof r.name);  // asked with a name that fits
  r.name[kHostMax] = '\0';
}

// Names that resolved, whoever took the answer, and whose held targets
// the loop has not yet been told of (servenames tells it).
static char resolved[kTargetsOut][kHostMax + 1];
static int resolvedcount = 0;

static void noteresolved(const char* name) {
  for (int i = 0; i < resolvedcount; i++)
    if (strcmp(resolved[i], name) == 0) return;
  if (resolvedcount == kTargetsOut) return;
  size_t n = strnlen(name, kHostMax);
  memcpy(resolved[resolvedcount], name, n);
  resolved[resolvedcount++][n] = '\0';
}

void forgetnames() {
  generation++;  // every row is free now; an answer still out is stale
  resolvedcount = 0;
}

// ==== Datagrams waiting aside ==============================================

// A datagram whose sender is being looked up, kept until its answer or
// its deadline. The heads are scanned, the texts touched only when used:
// the set costs no memory while nobody waits.
struct waiting {
  bool used;
  in_addr addr;
  uint64_t seq;      // arrival order
  int64_t deadline;  // monotonic
  int32_t len;
};

static waiting heads[kAsideMax];
static char texts[kAsideMax][kMsgMax + 1];  // each with the NUL behind it
static int asidecount = 0;
static uint64_t arrivals = 0;
static int64_t earliest = INT64_MAX;  // the first deadline of what waits

static bool inaside(in_addr addr) {
  for (const waiting& w : heads)
    if (w.used && w.addr.s_addr == addr.s_addr) return true;
  return false;
}

static void setaside(in_addr addr, const char* buf, int len) {
  int slot = 0;
  while (heads[slot].used) slot++;  // the lowest free one: few pages are ever touched
  waiting& w = heads[slot];
  w.used = true;
  w.addr = addr;
  w.seq = arrivals++;
  w.deadline = monotonicnanos() + (answered ? kAnswerNanos : kColdNanos);
  w.len = len;
  memcpy(texts[slot], buf, static_cast<size_t>(len) + 1);
  if (asidecount++ == 0 || w.deadline < earliest) earliest = w.deadline;
}

// The host a datagram of addr goes under: its name from r, else (no
// answer, or none found) its dotted quad.
static const char* hostfor(in_addr addr, const namerow* r);

// Routes the datagrams of addr that wait aside, in the order they came, all
// under the host that r gives; true when there were any.
static bool fileaside(in_addr addr, const namerow* r) {
  bool any = false;
  for (;;) {
    int pick = -1;
    for (int i = 0; i < kAsideMax; i++)
      if (heads[i].used && heads[i].addr.s_addr == addr.s_addr &&
          (pick < 0 || heads[i].seq < heads[pick].seq))
        pick = i;
    if (pick < 0) break;
    splitmsgs(hostfor(addr, r), texts[pick], heads[pick].len);
    heads[pick].used = false;
    asidecount--;
    any = true;
  }
  earliest = INT64_MAX;
  for (const waiting& w : heads)
    if (w.used && w.deadline < earliest) earliest = w.deadline;
  return any;
}

// Senders whose time is up: each goes by its dotted quad, all of its
// datagrams together.
static void filedue() {
  if (asidecount == 0) return;
  int64_t at = monotonicnanos();
  while (asidecount > 0 && earliest <= at) {
    for (const waiting& w : heads) {
      if (w.used && w.deadline == earliest) {
        fileaside(w.addr, nullptr);
        break;
      }
    }
  }
}

// ==== Questions of senders =================================================

static bool askedfor(in_addr addr) {
  for (const asked& a : senderq)
    if (a.out && a.generation == generation && a.addr.s_addr == addr.s_addr) return true;
  return false;
}

// To a helper that is free, made when all are busy and there may be more;
// false when none takes it.
static bool asksender(in_addr addr) {
  if (sendersout >= senders.helpers && (senders.helpers >= kSenderHelpers || !grow(&senders)))
    return false;
  question q {};
  q.ask = Ask::NAME;
  q.generation = generation;
  q.addr = addr;
  if (!sendquestion(senders, q)) return false;
  for (asked& a : senderq) {
    if (!a.out) {
      a.out = true;
      a.generation = generation;
      a.addr = addr;
      break;
    }
  }
  sendersout++;
  return true;
}

static void takesenders() {
  question q;
  while (sendersout > 0 && readanswer(senders, &q)) {
    answered = true;
    for (asked& a : senderq) {
      if (a.out && a.generation == q.generation && a.addr.s_addr == q.addr.s_addr) {
        a.out = false;
        break;
      }
    }
    sendersout--;
    if (q.generation != generation) {
      // Asked before a reload: not used. Whatever waits for it is asked
      // about anew, or goes by its quad in time.
      if (inaside(q.addr) && !askedfor(q.addr)) asksender(q.addr);
      continue;
    }
    const namerow* r = learnname(q);
    if (!fileaside(q.addr, r) && debug) {
      formquad(q.addr);
      printf("Host name for your address (%s) learned late: %s\n", dotted,
             r->known ? r->name : "unknown");
    }
  }
}

// ==== Names of senders =====================================================

// A name with the local domain after its first dot loses it; the text
// lives in the table, or for a cut name here, until the table changes.
static const char* stripped(const char* name) {
  static char cut[kNameRoom + 1];
  const char* dot = strchr(name, '.');
  if (dot == nullptr || strcmp(dot + 1, localdomain) != 0) return name;
  size_t n = static_cast<size_t>(dot - name);
  memcpy(cut, name, n);
  cut[n] = '\0';
  return cut;
}

static const char* hostfor(in_addr addr, const namerow* r) {
  if (r != nullptr && r->known) return stripped(r->name);
  formquad(addr);
  if (debug)
    printf("Host name for your address (%s) %s\n", dotted,
           r == nullptr ? "not known in time" : "unknown");
  return dotted;
}

void takeremote(const sockaddr_in* from, char* buf, int len, bool aside) {
  filedue();  // what came before goes first
  in_addr addr = from->sin_addr;
  if (debug) {
    formquad(addr);
    printf("cvthname(%s)\n", dotted);
  }
  if (from->sin_family != AF_INET) {
    if (debug) printf("Malformed from address\n");
    splitmsgs("???", buf, len);
    return;
  }
  if (const namerow* r = findrow(addr)) {
    splitmsgs(hostfor(addr, r), buf, len);
    return;
  }
  bool behind = asidecount > 0 && inaside(addr);
  bool out = aside && (askedfor(addr) || asksender(addr));
  if (aside && (out || behind) && asidecount < kAsideMax) {
    setaside(addr, buf, len);
    return;
  }
  // No wait: the sender's earlier datagrams first, then this one, by quad.
  if (behind) fileaside(addr, nullptr);
  splitmsgs(hostfor(addr, nullptr), buf, len);
}

// The oldest sender's datagrams go first.
static void fileoldest() {
  const waiting* first = nullptr;
  for (const waiting& w : heads)
    if (w.used && (first == nullptr || w.seq < first->seq)) first = &w;
  if (first != nullptr) fileaside(first->addr, nullptr);
}

void settlenames() {
  int64_t latest = 0;
  for (const waiting& w : heads)
    if (w.used && w.deadline > latest) latest = w.deadline;
  int64_t stop = monotonicnanos() + kAnswerNanos;
  if (latest < stop) stop = latest;
  for (;;) {
    filedue();
    int64_t at = monotonicnanos();
    if (asidecount == 0 || sendersout == 0 || at >= stop) break;
    pollfd p {senders.answer, POLLIN, 0};
    timespec ts {0, static_cast<long>(stop - at)};
    int saved = errno;
    int n = ppoll(&p, 1, &ts, nullptr);
    errno = saved;
    if (n <= 0) break;  // the time is up, by the real clock too
    takesenders();
  }
  while (asidecount > 0) fileoldest();
}

// ==== Names of forward targets =============================================

// A target written as an address is taken as the resolver itself takes one
// (digits and dots, not ending in a dot: inet_aton's forms, "10.1"
// included), with no lookup; 1 when name is none.
static int numericaddr(const char* name, in_addr* out) {
  size_t n = strlen(name);
  if (n == 0 || name[0] < '0' || name[0] > '9' || name[n - 1] == '.' ||
      strspn(name, "0123456789.") != n)
    return 1;
  return inet_aton(name, out) != 0 ? 0 : kNoName;
}

static bool targetasked(const char* name) {
  for (const asked& a : targetq)
    if (a.out && a.generation == generation && strcmp(a.name, name) == 0) return true;
  return false;
}

static bool asktarget(const char* name) {
  if (targetsout >= kTargetsOut || (targets.helpers == 0 && !grow(&targets))) return false;
  question q {};
  q.ask = Ask::ADDRESS;
  q.generation = generation;
  snprintf(q.name, sizeof q.name, "%s", name);
  if (!sendquestion(targets, q)) return false;
  for (asked& a : targetq) {
    if (!a.out) {
      a.out = true;
      a.generation = generation;
      snprintf(a.name, sizeof a.name, "%s", name);
      break;
    }
  }
  targetsout++;
  return true;
}

// The answers that have come, each learned and noted for the loop; the
// result for waited (0 and *out, or kNoName), or 1 when it was not among them.
static int taketargets(const char* waited, in_addr* out) {
  int result = 1;
  question q;
  while (targetsout > 0 && readanswer(targets, &q)) {
    q.name[kHostMax] = '\0';  // asked with a name that fits
    for (asked& a : targetq) {
      if (a.out && a.generation == q.generation && strcmp(a.name, q.name) == 0) {
        a.out = false;
        break;
      }
    }
    targetsout--;
    if (q.generation != generation) continue;
    if (waited != nullptr && strcmp(q.name, waited) == 0) {
      result = q.found ? 0 : kNoName;
      if (q.found) *out = q.addr;
    }
    if (q.found) {
      learntarget(q);
      noteresolved(q.name);
    }
  }
  return result;
}

int lookuptarget(const char* name, in_addr* out) {
  int numeric = numericaddr(name, out);
  if (numeric != 1) return numeric;
  if (const targetrow* r = findtarget(name)) {
    *out = r->addr;
    return 0;
  }
  if (!targetasked(name) && !asktarget(name)) return kNotYet;
  int saved = errno;
  int64_t deadline = monotonicnanos() + kAnswerNanos;
  int result = kNotYet;
  for (;;) {
    int got = taketargets(name, out);
    if (got != 1) {
      result = got;
      break;
    }
    int64_t left = deadline - monotonicnanos();
    if (left <= 0 || !targetasked(name)) break;
    pollfd p {targets.answer, POLLIN, 0};
    timespec ts {0, static_cast<long>(left)};
    int n = ppoll(&p, 1, &ts, nullptr);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  errno = saved;
  return result;
}

// ==== The loop's part ======================================================

// The answers' descriptors are watched only while answers are due, and
// only where the wait's set reaches; otherwise the next question takes
// what came. The wait ends by the first deadline of what waits aside.
int watchnames(fd_set* set, int top, int* waitms) {
  for (const lane* l : {&senders, &targets}) {
    int out = l == &senders ? sendersout : targetsout;
    if (out == 0 || l->answer < 0 || l->answer >= kSetSize) continue;
    FD_SET(l->answer, set);
    if (l->answer > top) top = l->answer;
  }
  if (asidecount > 0) {
    int64_t left = earliest - monotonicnanos();
    int ms = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
    if (*waitms < 0 || ms < *waitms) *waitms = ms;
  }
  return top;
}

int servenames(const fd_set* set) {
  int mine = 0;
  if (senders.answer >= 0 && senders.answer < kSetSize && FD_ISSET(senders.answer, set)) {
    mine++;
    takesenders();
  }
  if (targets.answer >= 0 && targets.answer < kSetSize && FD_ISSET(targets.answer, set)) {
    mine++;
    taketargets(nullptr, nullptr);
  }
  while (resolvedcount > 0) {
    char name[kHostMax + 1];
    memcpy(name, resolved[--resolvedcount], sizeof name);
    targetresolved(name);
  }
  filedue();
  return mine;
}
