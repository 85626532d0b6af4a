// config.cpp -- init: tears down the destination list and builds it anew
// from the configuration file, or from the built-in configuration when the
// file cannot be opened; then announces the restart.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jotterd.h"
#include "platform.h"

// The built-in configuration: errors and worse on the console.
constexpr const char* kBuiltin[] = {"*.ERR\t/CON", "*.PANIC\t*"};

static bool isspacec(char c) {  // white space of the default locale
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool holdsfd(const logdest* d) {
  return d->kind == Kind::FILE || d->kind == Kind::TTY || d->kind == Kind::CONSOLE;
}

// A reload keeps what an outage cost: the old records that lost entries
// not yet reported (held, stopped, or waiting for their name) wait here, in
// line order, from the teardown until the new list is read. A line that
// names the same path or target takes over the count (adoptheld); what the
// others lost is reported once the new list is in place (dropheld).
static logdest* heldlist = nullptr;

static bool owes(const logdest* d) {
  bool keeps = d->kind == Kind::FILE || d->kind == Kind::TTY || d->kind == Kind::CONSOLE ||
               d->kind == Kind::FORW;
  return keeps && d->unwritten > 0;
}

static const char* outagename(const logdest* d) {
  return d->kind == Kind::FORW ? d->forw.hostname : d->path;
}

void adoptheld(logdest* d) {
  if (d->kind == Kind::UNUSED || d->kind == Kind::FORWTCP) return;
  for (logdest** p = &heldlist; *p != nullptr; p = &(*p)->next) {
    logdest* old = *p;
    if ((old->kind == Kind::FORW) != (d->kind == Kind::FORW) ||
        strcmp(outagename(old), outagename(d)) != 0)
      continue;
    *p = old->next;
    int64_t sum = static_cast<int64_t>(d->unwritten) + old->unwritten;
    d->unwritten = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
    // A target waiting for its name looks it up anew at the load instead.
    if (old->held && !old->unresolved && old->kind == d->kind && !d->held) {
      d->held = true;
      d->retryusec = old->retryusec;
    }
    free(old);
    return;
  }
}

static void dropheld() {
  while (heldlist != nullptr) {
    logdest* d = heldlist;
    heldlist = d->next;
    reportlost(d);
    free(d);
  }
}

// A collector's record is kept for the next list when carry is set (a
// reload), else closed with its connection and queue; so is the count of
// a record that lost entries.
static void teardown(bool carry) {
  logdest* d = destlist;
  destlist = nullptr;
  logdest** heldtail = &heldlist;
  while (*heldtail != nullptr) heldtail = &(*heldtail)->next;
  while (d != nullptr) {
    if (d->repeats != 0) emitentry(d, nullptr);  // what is pending, before the close
    freestall(d);  // what waits gets a last try; the rest is counted as lost
    if (holdsfd(d)) close(d->fd);
    logdest* next = d->next;
    if (d->kind == Kind::FORWTCP && carry) {
      tcpcarry(d);
    } else if (carry && owes(d)) {
      d->next = nullptr;
      *heldtail = d;
      heldtail = &d->next;
    } else {
      if (d->kind == Kind::FORWTCP) tcpclose(d);
      free(d);
    }
    d = next;
  }
}

void freedests() { teardown(false); }

// A zero-filled record at the tail; nullptr when memory is exhausted.
static logdest* appendrecord(logdest**& tail) {
  auto* d = static_cast<logdest*>(calloc(1, sizeof(logdest)));
  if (d == nullptr) {
    reporterr("cannot allocate a destination");
    return nullptr;
  }
  *tail = d;
  tail = &d->next;
  return d;
}

static void printlist() {
  for (const logdest* d = destlist; d != nullptr; d = d->next) {
    for (int i = 0; i < kNumMasks; i++) {
      if (d->levelmask[i] == 0)
        printf("X ");
      else
        printf("0x%02x ", d->levelmask[i]);
    }
    printf("%s: ", kindname(d));
    if (d->kind == Kind::FORW)
      printf("%s", d->forw.hostname);
    else if (d->kind == Kind::FORWTCP)
      printf("%s", d->tcp.target.hostname);
    else if (d->kind != Kind::UNUSED)
      printf("%s", d->path);
    printf("\n");
  }
}

// Read the file into the list; false when it cannot be opened.
static bool readconfig(logdest**& tail) {
  FILE* fp = opentext(config_file);
  if (fp == nullptr) return false;
  char line[kLineMax];
  while (fgets(line, sizeof line, fp) != nullptr) {
    const char* p = line;
    while (isspacec(*p)) p++;
    if (*p == '\0' || *p == '#') continue;
    size_t n = strlen(line);
    while (n > 0 && isspacec(line[n - 1])) line[--n] = '\0';
    logdest* d = appendrecord(tail);
    if (d == nullptr) break;
    cfline(line, d);
  }
  fclose(fp);
  return true;
}

void init(int) {
  if (debug) printf("init\n");
  configured = 0;
  usecclock = false;  // until a line of the new list is a collector
  forgetnames();      // the new configuration may come with a new hosts file
  teardown(true);
  logdest** tail = &destlist;
  if (!readconfig(tail)) {
    printf("cannot open %s\n", config_file);
    for (const char* line : kBuiltin) {
      logdest* d = appendrecord(tail);
      if (d == nullptr) break;
      cfline(line, d);
    }
    configured = 1;
    tcpdropcarried();
    dropheld();
    return;
  }
  configured = 1;
  if (debug) printlist();
  logmsg(kPriRestart, "jotterd: restart", localhost, 0);
  tcpdropcarried();
  dropheld();
  if (debug) printf("jotterd: restarted\n");
}
