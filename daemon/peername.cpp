// peername.cpp -- names the sender of a UDP datagram from its address, with
// this machine's own domain stripped, so that repeats tell hosts apart; and
// resolves the names of forward targets. No lookup holds the receive loop
// for more than a few milliseconds, whatever the name servers do.
//
// The resolver's calls block for as long as a silent name server makes
// them (ten seconds and more), so they run in a helper thread, one
// question at a time. The loop hands a question over and waits for the
// answer briefly, and only while the helper is idle: a sender that is not
// named in time gets its dotted quad, and the answer, when it comes, is
// taken from a descriptor that the loop's wait watches. Names learned are
// kept in a small table for a minute, so that most datagrams need no
// lookup at all; a reload forgets them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

constexpr int64_t kAnswerNanos = 10'000'000;     // the longest the loop waits for an answer
constexpr int64_t kReuseNanos = 60'000'000'000;  // the longest a name is used once learned
constexpr int kRows = 64;                        // senders whose names are kept
constexpr int kNameRoom = 1024;                  // a kept name; longer ones are cut

static char dotted[32];  // the dotted quad; every conversion overwrites it

static void formquad(const sockaddr_in* from) {
  const auto* b = reinterpret_cast<const unsigned char*>(&from->sin_addr);
  snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// ==== The lookup helper ====================================================

enum class Ask : int32_t { NAME, ADDRESS };

// A question to the helper, which sends it back with the answer filled in.
struct question {
  Ask ask;
  uint32_t generation;       // forgetnames() makes older answers stale
  in_addr addr;              // NAME: what is asked about; ADDRESS: the answer
  int32_t found;             // the resolver had an answer
  char name[kNameRoom + 1];  // NAME: the answer; ADDRESS: what is asked about
};
static_assert(sizeof(question) <= PIPE_BUF, "a question passes a pipe in one piece");

static int askfd = -1;     // the loop writes questions here
static int answerfd = -1;  // and reads answers here (non-blocking)
static int helperask = -1;
static int helperanswer = -1;
static bool helperup = false;
static bool pending = false;     // a question is with the helper
static uint32_t generation = 1;  // of the names now valid

// Blocks in the resolver for as long as it takes. Signals are the loop's.
static void* helper(void*) {
  question q;
  while (read(helperask, &q, sizeof q) == static_cast<ssize_t>(sizeof q)) {
    if (q.ask == Ask::NAME) {
      const char* name = reversename(&q.addr);
      q.found = name != nullptr;
      if (name != nullptr) snprintf(q.name, sizeof q.name, "%s", name);
    } else {
      q.found = resolvehost(q.name, &q.addr) == 0;
    }
    if (write(helperanswer, &q, sizeof q) != static_cast<ssize_t>(sizeof q)) break;
  }
  return nullptr;
}

// A child of fork has no helper: it makes its own when it needs one.
static void afterfork() {
  for (int* fd : {&askfd, &answerfd, &helperask, &helperanswer}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  helperup = false;
  pending = false;
}

bool startnamer() {
  if (helperup) return true;
  static bool forkhandled = false;
  if (!forkhandled) forkhandled = pthread_atfork(nullptr, nullptr, afterfork) == 0;
  int saved = errno;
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
  fcntl(a[0], F_SETFL, O_NONBLOCK);
  askfd = q[1];
  helperask = q[0];
  answerfd = a[0];
  helperanswer = a[1];
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread takes no signal
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, helper, nullptr);
  helperup = err == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!helperup) afterfork();  // closes the pipes again
  errno = helperup ? saved : err;
  return helperup;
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

// The same for forward targets: the last name that resolved.
static struct {
  int64_t learned;
  in_addr addr;
  char name[kHostMax + 1];
} target;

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

// Into the row of the same address, else a free one, else the oldest.
// Rows are touched only as they are filled: the table costs no memory
// before senders come.
static void learnname(const question& q) {
  int pick = -1;
  int oldest = 0;
  for (int i = 0; i < kRows && pick < 0; i++)
    if (rows[i].generation == generation && rows[i].addr.s_addr == q.addr.s_addr) pick = i;
  for (int i = 0; i < kRows && pick < 0; i++) {
    if (rows[i].generation != generation)
      pick = i;
    else if (rows[i].learned < rows[oldest].learned)
      oldest = i;
  }
  namerow& r = rows[pick < 0 ? oldest : pick];
  r.generation = generation;
  r.addr = q.addr;
  r.learned = monotonicnanos();
  r.known = q.found != 0;
  memcpy(r.name, q.name, sizeof r.name);
  r.name[kNameRoom] = '\0';
}

static void learn(const question& q) {
  if (q.ask == Ask::NAME) {
    learnname(q);
  } else if (q.found) {
    target.learned = monotonicnanos();
    target.addr = q.addr;
    memcpy(target.name, q.name, sizeof target.name);  // asked with a name that fits
    target.name[kHostMax] = '\0';
  }
}

void forgetnames() {
  target.name[0] = '\0';
  generation++;  // every row is free now; an answer still out is stale
}

// One answer from the helper into *q; false when none is there.
static bool takeanswer(question* q) {
  if (read(answerfd, q, sizeof *q) != static_cast<ssize_t>(sizeof *q)) return false;
  pending = false;
  return q->generation == generation;
}

// Hands q to the idle helper and waits for the answer, at most the bound.
// True when it came in time; it is then in *q and learned.
static bool ask(question* q) {
  int saved = errno;
  question late;
  if (pending && takeanswer(&late)) learn(late);  // one that the wait did not see
  errno = saved;
  if (pending) return false;
  if (!startnamer()) {
    // Without the helper no name is looked up: senders keep their dotted
    // quads and targets stay held. Said once.
    static bool told = false;
    if (!told) {
      told = true;
      reporterr("cannot start the name lookup helper");
    }
    errno = saved;
    return false;
  }
  q->generation = generation;
  if (write(askfd, q, sizeof *q) != static_cast<ssize_t>(sizeof *q)) {
    errno = saved;
    return false;
  }
  pending = true;
  int64_t deadline = monotonicnanos() + kAnswerNanos;
  bool answered = false;
  for (int64_t left = kAnswerNanos; left > 0; left = deadline - monotonicnanos()) {
    pollfd p {answerfd, POLLIN, 0};
    timespec ts {0, static_cast<long>(left)};
    int n = ppoll(&p, 1, &ts, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answered = takeanswer(q);
    break;
  }
  if (answered) learn(*q);
  errno = saved;
  return answered;
}

// ==== The loop's part ======================================================

// Watched only while an answer is due, and only where the wait's set
// reaches; otherwise the next question takes what came.
int watchnames(fd_set* set, int top) {
  if (!pending || answerfd < 0 || answerfd >= kSetSize) return top;
  FD_SET(answerfd, set);
  return answerfd > top ? answerfd : top;
}

int servenames(const fd_set* set) {
  if (answerfd < 0 || answerfd >= kSetSize || !FD_ISSET(answerfd, set)) return 0;
  int saved = errno;
  question q;
  while (pending && takeanswer(&q)) {
    learn(q);
    if (q.ask == Ask::ADDRESS) {
      if (q.found) targetresolved(q.name);
    } else if (debug) {
      sockaddr_in sin {};
      sin.sin_addr = q.addr;
      formquad(&sin);
      printf("Host name for your address (%s) learned late: %s\n", dotted,
             q.found ? q.name : "unknown");
    }
  }
  errno = saved;
  return 1;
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

const char* cvthname(const sockaddr_in* from) {
  formquad(from);
  if (debug) printf("cvthname(%s)\n", dotted);
  if (from->sin_family != AF_INET) {
    if (debug) printf("Malformed from address\n");
    return "???";
  }
  const namerow* r = findrow(from->sin_addr);
  if (r == nullptr) {
    question q {};
    q.ask = Ask::NAME;
    q.addr = from->sin_addr;
    if (ask(&q)) r = findrow(from->sin_addr);
  }
  if (r == nullptr) {
    if (debug) printf("Host name for your address (%s) not known in time\n", dotted);
    return dotted;
  }
  if (!r->known) {
    if (debug) printf("Host name for your address (%s) unknown\n", dotted);
    return dotted;
  }
  return stripped(r->name);
}

// ==== Names of forward targets =============================================

int lookuptarget(const char* name, in_addr* out) {
  if (target.name[0] != '\0' && fresh(target.learned, monotonicnanos()) &&
      strcmp(target.name, name) == 0) {
    *out = target.addr;
    return 0;
  }
  question q {};
  q.ask = Ask::ADDRESS;
  snprintf(q.name, sizeof q.name, "%s", name);
  if (!ask(&q)) return kNotYet;
  if (!q.found) return kNoName;
  *out = q.addr;
  return 0;
}
