// selector.cpp -- turns one configuration line into one destination record:
// level masks from the selectors, then a file, terminal or forward target
// from the action. Owns the facility and priority name tables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

// ==== Name tables ==========================================================

// Levels 0 (most severe) to 7; "none" stands for no level at all.
constexpr int kLevelNone = 16;

const codename prioritynames[] = {
    {"alert", 1}, {"crit", 2},    {"debug", 7},         {"emerg", 0},  {"err", 3},
    {"error", 3}, {"info", 6},    {"none", kLevelNone}, {"notice", 5}, {"panic", 0},
    {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

// Values are facility numbers times 8, as a priority carries them.
const codename facilitynames[] = {
    {"auth", 32},    {"cron", 120},   {"daemon", 24},  {"kern", 0},      {"lpr", 48},
    {"mail", 16},    {"mark", 192},   {"news", 56},    {"security", 32}, {"syslog", 40},
    {"user", 8},     {"uucp", 64},    {"local0", 128}, {"local1", 136},  {"local2", 144},
    {"local3", 152}, {"local4", 160}, {"local5", 168}, {"local6", 176},  {"local7", 184},
    {nullptr, -1},
};

static bool isdigitc(char c) { return c >= '0' && c <= '9'; }

int namecode(const char* name, const codename* table) {
  if (isdigitc(name[0])) {
    long long v = 0;  // held at INT_MAX: such a number matches nothing anyway
    for (const char* p = name; isdigitc(*p) && v <= INT_MAX; p++) v = v * 10 + (*p - '0');
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
  }
  char low[kCodeNameMax];
  size_t n = strlen(name);
  if (n >= sizeof low) return -1;  // longer than any name in the tables
  for (size_t i = 0; i <= n; i++)
    low[i] = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
  for (const codename* row = table; row->name != nullptr; row++)
    if (strcmp(low, row->name) == 0) return row->value;
  return -1;
}

// ==== Selectors ============================================================

static bool endsname(char c, const char* stops) { return c == '\0' || strchr(stops, c) != nullptr; }

// Copy the text from b to e into name; false when it does not fit, and so
// cannot name anything.
static bool takename(char (&name)[kNameMax], const char* b, const char* e) {
  size_t n = static_cast<size_t>(e - b);
  bool fits = n < sizeof name;
  if (!fits) n = sizeof name - 1;
  memcpy(name, b, n);
  name[n] = '\0';
  return fits;
}

static void fault(const char* form, const char* name) {
  char text[kFaultMax];  // a long name is cut in the report
  snprintf(text, sizeof text, form, name);
  reporterr(text);
}

static void applyset(uint8_t& mask, int set) {
  if (set == 0)
    mask = 0;
  else
    mask = static_cast<uint8_t>(mask | set);
}

// The level set of a level text, or -1 after reporting it unknown.
static int levelset(const char* name, bool fits) {
  if (name[0] == '*') return 0xff;
  bool single = name[0] == '=';
  int v = fits ? namecode(single ? name + 1 : name, prioritynames) : -1;
  if (v == kLevelNone) return 0;
  if (v < 0 || v > 7) {
    fault("unknown priority name \"%s\"", name);
    return -1;
  }
  return single ? 1 << (7 - v) : (0xff << (7 - v)) & 0xff;
}

// Parse the selectors at the start of line into d's masks. Returns where
// the selector part ends, or nullptr after a reported fault.
static const char* selectors(const char* line, logdest* d) {
  char name[kNameMax];
  const char* p = line;
  while (!endsname(*p, "\t ")) {
    const char* q = p;
    while (!endsname(*q, ".\t ")) q++;
    const char* level = *q == '.' ? q + 1 : q;
    q = level;
    while (!endsname(*q, "\t,; ")) q++;
    bool fits = takename(name, level, q);
    while (*q == ',' || *q == ';') q++;
    int set = levelset(name, fits);
    if (set < 0) return nullptr;
    while (!endsname(*p, "\t.; ")) {
      const char* f = p;
      while (!endsname(*p, "\t,;. ")) p++;
      fits = takename(name, f, p);
      if (name[0] == '*') {
        for (int i = 0; i < kMarkSlot; i++) applyset(d->levelmask[i], set);
      } else {
        int v = fits ? namecode(name, facilitynames) : -1;
        if (v < 0 || v / 8 >= kNumMasks) {  // no mask beyond the mark slot
          fault("unknown facility name \"%s\"", name);
          return nullptr;
        }
        applyset(d->levelmask[v / 8], set);
      }
      while (*p == ',') p++;
    }
    p = q;
  }
  return p;
}

// ==== Actions ==============================================================

static bool ispathaction(const char* a) {
  bool drive = ((a[0] >= 'A' && a[0] <= 'Z') || (a[0] >= 'a' && a[0] <= 'z')) && a[1] == ':';
  return a[0] == '/' || a[0] == '\\' || drive || strcmp(a, "CON") == 0;
}

// An action that does not fit its field is refused whole, with a report: a
// cut path or host name would reach another destination.
static bool fitsorreport(const char* action, size_t room) {
  if (strlen(action) <= room) return true;
  errno = ENAMETOOLONG;
  reporterr(action);
  return false;
}

// A port number of 1 to 65535 in network byte order, or 0 when text is
// anything else.
in_port_t portnumber(const char* text) {
  long port = 0;
  const char* p = text;
  for (; isdigitc(*p) && port <= 65535; p++) port = port * 10 + (*p - '0');
  if (p == text || *p != '\0' || port < 1 || port > 65535) return 0;
  return htons(static_cast<uint16_t>(port));
}

// "@host" or "@host:port": UDP from the syslog port; "@@host" or
// "@@host:port": TCP to a collector, which needs no UDP socket, and
// "@@tls://host[:port] [settings]" the same over TLS. A UDP
// target whose name does not resolve at the load (the resolver may not be
// up yet) is held and looked up again at every tick; an empty name never
// resolves and stays UNUSED.
static void forwardto(const char* action, logdest* d) {
  if (action[1] == '@') {
    // A TLS target's settings follow it after a blank: the target must fit.
    size_t len = tlsscheme(action + 2) > 0 ? strcspn(action, " \t") : strlen(action);
    if (len <= kHostMax + 2) {
      tcptarget_init(d, action + 2);
    } else {
      errno = ENAMETOOLONG;
      reporterr(action);
    }
    return;
  }
  if (!inetinuse || !fitsorreport(action, kHostMax + 1)) return;  // "@" and the name
  snprintf(d->forw.hostname, sizeof d->forw.hostname, "%s", action + 1);
  char host[kHostMax + 1];
  snprintf(host, sizeof host, "%s", action + 1);
  in_port_t port = logport;
  if (char* colon = strchr(host, ':')) {
    *colon = '\0';
    port = portnumber(colon + 1);
    if (port == 0) {
      char text[kFaultMax];
      snprintf(text, sizeof text, "bad port in \"%s\"", action);
      errno = 0;
      reporterr(text);
      return;
    }
  }
  in_addr addr {};
  if (host[0] == '\0' || lookuptarget(host, &addr) != 0) {
    errno = 0;
    reporterr("Error resolving hostname");
    if (host[0] == '\0') return;
    d->held = true;
    d->unresolved = true;
  }
  d->forw.addr.sin_family = AF_INET;
  d->forw.addr.sin_port = port;
  d->forw.addr.sin_addr = addr;
  d->kind = Kind::FORW;
}

// The host part of a UDP target as written, without its ":port".
static const char* targethost(const logdest* d, char* host, size_t size) {
  snprintf(host, size, "%s", d->forw.hostname);
  if (char* colon = strchr(host, ':')) *colon = '\0';
  return host;
}

void retarget(logdest* d) {
  in_addr addr {};
  char host[kHostMax + 1];
  if (!d->unresolved || lookuptarget(targethost(d, host, sizeof host), &addr) != 0) return;
  d->forw.addr.sin_addr = addr;
  d->unresolved = false;
  d->held = false;
  char text[kFaultMax + kHostMax];
  snprintf(text, sizeof text, "%s: hostname resolved, %d entr%s not sent", d->forw.hostname,
           d->unwritten, d->unwritten == 1 ? "y" : "ies");
  d->unwritten = 0;
  errno = 0;
  reporterr(text);
}

void targetresolved(const char* name) {
  char host[kHostMax + 1];
  for (logdest* d = destlist; d != nullptr; d = d->next)
    if (d->kind == Kind::FORW && d->unresolved &&
        strcmp(targethost(d, host, sizeof host), name) == 0)
      retarget(d);
  tcpresolved(name);
}

static void openaction(const char* path, logdest* d) {
  if (!fitsorreport(path, kPathMax)) return;
  snprintf(d->path, sizeof d->path, "%s", path);
  int fd = openpath(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    reporterr(path);
    return;
  }
  d->fd = static_cast<int16_t>(fd);
  if (isatty(fd)) {
    d->kind = Kind::TTY;
    prepstall(d);
    return;
  }
  // A device or a FIFO is written, never rotated, and never waited for.
  d->kind = Kind::FILE;
  int32_t size = regularsize(fd);
  d->filesize = size < 0 ? 0 : size;
  if (size < 0) {
    d->special = true;
    prepstall(d);
  }
}

void cfline(const char* line, logdest* d) {
  if (debug) printf("cfline(%s)\n", line);
  errno = 0;
  logdest* next = d->next;
  memset(d, 0, sizeof *d);
  d->next = next;
  const char* p = selectors(line, d);
  if (p == nullptr) return;
  while (*p == '\t' || *p == ' ') p++;
  if (*p == '@')
    forwardto(p, d);
  else if (ispathaction(p))
    openaction(p, d);
  adoptheld(d);
}
