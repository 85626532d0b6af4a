// fuzz_pvctl.cpp -- fuzz target: a server's reply stream through pvctl's
// copy loop. The reply is queued on one end of a stream socket pair and that
// end shut for writing; the client's exchange runs on the other end with
// standard output on a memory file. What comes out must be the reply, byte
// for byte, and what the client sent must be its command and a line feed.
//
// Input: the reply bytes.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The client is one source file with its exchange inside; take it in whole,
// its main renamed so that libFuzzer's stays the program's.
int pvctl_main(int argc, char** argv);
#define main pvctl_main
#include "pvctl.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kReplyMax = 32768;  // stays within one socket buffer: no writer thread
char readback[kReplyMax + 1];

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "\n==FUZZ CHECK FAILED== %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  int out = memfd_create("pvctl-stdout", MFD_CLOEXEC);
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) fail("memfd_create");
  close(out);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kReplyMax) size = kReplyMax;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) fail("socketpair");
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) fail("cannot queue the reply");
    off += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);  // the server closes after its last line
  if (ftruncate(STDOUT_FILENO, 0) < 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) < 0) fail("stdout");

  FILE* stream = fdopen(sv[0], "r+");
  if (stream == nullptr) fail("fdopen");
  exchange(stream);
  fclose(stream);

  ssize_t got = pread(STDOUT_FILENO, readback, sizeof readback, 0);
  if (got != static_cast<ssize_t>(size) || memcmp(readback, data, size) != 0) {
    fprintf(stderr, "reply %zu bytes, printed %zd\n", size, got);
    fail("the reply did not reach standard output byte for byte");
  }
  char sent[kTextSize + 2];
  ssize_t n = recv(sv[1], sent, sizeof sent, MSG_DONTWAIT);
  size_t want = strlen(command);
  if (n != static_cast<ssize_t>(want + 1) || memcmp(sent, command, want) != 0 || sent[want] != '\n')
    fail("the client did not send its command and one line feed");
  close(sv[1]);
  return 0;
}
