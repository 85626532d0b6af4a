// pvctl: one-shot client for a mail server's local control socket. Sends one
// command line and copies the server's reply to standard output, byte for byte.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// ==== Limits and state =====================================================

constexpr size_t kTextSize = 1024;           // socket name, command and reply buffers, bytes
constexpr size_t kTextMax = kTextSize - 1;   // longest text a buffer holds, characters
constexpr size_t kPieceMax = kTextSize - 1;  // longest piece of reply one read takes, bytes
constexpr size_t kNameMax = sizeof(sockaddr_un::sun_path) - 1;  // longest name the address holds
constexpr socklen_t kAddrLen = 110;  // 16-bit family and the 108-byte name field
constexpr int kFail = -1;            // status for every failure before the connection

static_assert(sizeof(sockaddr_un) == kAddrLen, "local address is a family and 108 name bytes");
static_assert(kNameMax == 107, "the name field keeps one byte for the terminator");
static_assert(kNameMax < kTextMax, "a name that fits the address fits its buffer");

const char* progname = "pvctl";    // name as invoked, for the usage text
char sockname[kTextSize];          // first argument
char command[kTextSize] = "HELP";  // second argument, when it is the only other one
char reply[kTextSize];             // one piece of the reply

// ==== Standard output ======================================================

// Writes all of buf to standard output, retrying interrupted and short
// writes; -1 with errno when the output fails.
[[nodiscard]] int putout(const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(STDOUT_FILENO, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Prints one of the client's own texts; none of them ends with a line feed.
void say(const char* text) { (void)putout(text, strlen(text)); }

void usage() {
  say("Usage: ");
  say(progname);
  say(" <SocketStream> [Command]\nExample: ");
  say(progname);
  say(" \\socket\\postvane HELP");
}

// ==== Exchange with the server =============================================

// Reads bytes up to and including the next line feed, at most kPieceMax, into
// reply. Returns the number of bytes read, 0 at end of input or on an error.
// The count, not a terminator, delimits the piece: a reply may hold NULs.
size_t readpiece(FILE* stream) {
  size_t n = 0;
  while (n < kPieceMax) {
    int c = getc(stream);
    if (c == EOF) break;
    reply[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  reply[n] = '\0';
  return n;
}

// Sends the command and copies the reply until the server closes the
// connection. A failed send, a failed read or a failed output ends the
// exchange quietly: the connection was made, so the status stays 0.
void exchange(FILE* stream) {
  if (fprintf(stream, "%s\n", command) < 0 || fflush(stream) != 0) return;
  while (!feof(stream) && !ferror(stream)) {
    size_t n = readpiece(stream);
    if (n == 0) break;
    if (putout(reply, n) < 0) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) progname = argv[0];
  if (argc < 2) {
    usage();
    return kFail;
  }

  // A name or command that does not fit is refused, never cut: a cut name
  // could reach another socket, a cut command would ask for something else.
  if (strlen(argv[1]) > kNameMax) {
    say("Error: socket name too long\nA local socket name has at most 107 characters");
    return kFail;
  }
  if (argc == 3 && strlen(argv[2]) > kTextMax) {
    say("Error: command too long\nA command has at most 1023 characters");
    return kFail;
  }
  snprintf(sockname, sizeof sockname, "%s", argv[1]);
  if (argc == 3) snprintf(command, sizeof command, "%s", argv[2]);

  // A server that hangs up before the command is out must end the exchange
  // quietly with status 0, not kill the client through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    say("Error: socket()\nInstall please TCP/IP\n;-)");
    return kFail;
  }

  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, sockname, strlen(sockname));  // fits: checked above
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), kAddrLen) < 0) {
    say("Error: connect()\nCheck option ControlSocketName in Postvane configfile and restart "
        "Postvane");
    close(fd);
    return kFail;
  }

  // Without a stream nothing was sent, so the caller must not take the
  // command as delivered: this counts as a failure before the exchange.
  FILE* stream = fdopen(fd, "r+");
  if (stream == nullptr) {
    say("Error: fdopen()\nNo stream on the connected socket, the command was not sent");
    close(fd);
    return kFail;
  }
  exchange(stream);
  fclose(stream);
  return 0;
}
