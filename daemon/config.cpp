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

// A collector's record is kept for the next list when carry is set (a
// reload), else closed with its connection and queue.
static void teardown(bool carry) {
  logdest* d = destlist;
  destlist = nullptr;
  while (d != nullptr) {
    if (d->repeats != 0) emitentry(d, nullptr);  // what is pending, before the close
    freestall(d);  // what waits gets a last try; the rest is counted as lost
    if (holdsfd(d)) close(d->fd);
    logdest* next = d->next;
    if (d->kind == Kind::FORWTCP && carry) {
      tcpcarry(d);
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
  forgetnames();  // the new configuration may come with a new hosts file
  teardown(true);
  logdest** tail = &destlist;
  if (!readconfig(tail)) {
    printf("cannot open %s\n", config_file);
    for (const char* line : kBuiltin) {
      logdest* d = appendrecord(tail);
      if (d == nullptr) break;
      cfline(line, d);
    }
    tcpdropcarried();
    configured = 1;
    return;
  }
  tcpdropcarried();
  configured = 1;
  if (debug) printlist();
  logmsg(kPriRestart, "jotterd: restart", localhost, 0);
  if (debug) printf("jotterd: restarted\n");
}
