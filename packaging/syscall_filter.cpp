// syscall_filter.cpp -- test helper: runs a program under a seccomp filter
// that allows only the system calls named in a list, one name a line, and
// fails every other call with EPERM; calls of a foreign architecture kill
// the process. This is what the unit's SystemCallFilter=,
// SystemCallErrorNumber=EPERM and SystemCallArchitectures=native set up,
// so the sandbox test can run the daemon under the same filter without a
// service manager. Loading the filter also sets no_new_privs.
//
// A line "family N" allows socket(2) for the address family N; once one
// such line is there, socket(2) of any other family fails, as under the
// unit's RestrictAddressFamilies=.
//
// Usage: syscall_filter LIST PROGRAM [ARG...]
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static int allowlisted(scmp_filter_ctx ctx, const char* listname) {
  FILE* list = fopen(listname, "r");
  if (list == nullptr) {
    fprintf(stderr, "syscall_filter: %s: %s\n", listname, strerror(errno));
    return -1;
  }
  int allowed = 0;
  char name[128];
  while (fgets(name, sizeof name, list) != nullptr) {
    name[strcspn(name, "\n")] = '\0';
    if (name[0] == '\0') continue;
    unsigned family = 0;
    if (sscanf(name, "family %u", &family) == 1) {
      if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, family)) == 0)
        allowed++;
      continue;
    }
    // Names this machine's kernel or library does not know are no call
    // the program can make.
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0) allowed++;
  }
  fclose(list);
  return allowed;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: syscall_filter LIST PROGRAM [ARG...]\n");
    return 2;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) {
    fprintf(stderr, "syscall_filter: seccomp_init failed\n");
    return 2;
  }
  int allowed = allowlisted(ctx, argv[1]);
  if (allowed <= 0) {
    fprintf(stderr, "syscall_filter: no system call allowed from %s\n", argv[1]);
    return 2;
  }
  int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    fprintf(stderr, "syscall_filter: seccomp_load: %s\n", strerror(-rc));
    return 2;
  }
  execv(argv[2], argv + 2);
  fprintf(stderr, "syscall_filter: %s: %s\n", argv[2], strerror(errno));
  return 127;
}
