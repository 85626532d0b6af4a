// platform.h -- how the daemon's platform interfaces map onto Linux/glibc:
// the console device, opening files and telling their size, the journal's
// stream on standard error, the clock, signals and the race-free wait,
// socket buffers, the kernel's drop counter and the drop filter, the
// services entry and the resolver. Nothing else in the daemon knows these
// details, but for the service manager's side (manager.h).
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ==== Console ==============================================================

constexpr const char* kConsoleEnv = "JOTTERD_CONSOLE";  // names the console device
constexpr const char* kConsoleDefault = "/dev/tty";     // else the daemon's own terminal

// The device that the names "con" (the console record), "CON" and "/CON"
// (configuration actions) stand for.
const char* consoledevice();
// True when path names the console rather than a file.
bool isconsolename(const char* path);
// open(2) of a destination, with the console names mapped onto the
// console device; -1 and errno on failure.
int openpath(const char* path, int flags, mode_t mode);
// The console for one entry while no configuration is loaded; neither the
// open nor a write waits.
int openconsole();
// From now on writes to fd return at once with what the device takes
// (EAGAIN when it takes nothing); errno is kept.
void nowait(int fd);
// A text file for reading, opened without waiting for a FIFO's writer.
FILE* opentext(const char* name);
// The size of the file open on fd, held at 2 GiB; 0 when it cannot be told.
int32_t currentsize(int fd);
// The size of the regular file open on fd, held at 2 GiB; -1 when fd is
// open on anything else (a device, a FIFO, a socket) or cannot be told.
int32_t regularsize(int fd);
// Cut the last bytes (a line that did not fit) off the file open on fd.
void cutback(int fd, ssize_t bytes);

// ==== Journal ==============================================================

// True when standard error is the stream to the journal that a service
// manager gave the daemon (JOURNAL_STREAM holds its device and inode).
bool stderrisjournal();
// text as one line of level err on standard error, without waiting: what a
// journal that does not read cannot take is lost. errno is kept.
void tojournal(const char* text);

// ==== Clock ================================================================

// The one reader of the clock. Tests set g_fixedclock to a non-zero time to
// make the daemon see that time instead of the real one.
extern time_t g_fixedclock;
time_t readclock();
// The same clock in microseconds (g_fixedclock's second and no fraction).
int64_t readclockusec();
// A clock for bounding work in time: nanoseconds that only ever grow.
// Tests set g_fixedmono to a non-zero count to make the daemon see that.
extern int64_t g_fixedmono;
int64_t monotonicnanos();

// ==== Signals ==============================================================

// Signals are only noted; the receive loop does the work between messages.
// The noted signals stay blocked and reach the wait through a descriptor
// of their own, so none can arrive during routing and none waits unseen.

constexpr int kSetSize = 256;  // descriptors the wait's set can hold
static_assert(kSetSize <= FD_SETSIZE, "an fd_set holds the whole set");

// The signals one wait took, bit 1 << number each (all noted ones are below 32).
using sigbits = uint32_t;
constexpr sigbits sigbit(int sig) { return sigbits {1} << sig; }

void installsignals(bool quitstops);  // SIGQUIT ends the daemon when true, else ignored
void installhup();                    // from now on SIGHUP reloads
void armalarm(int seconds);
// Wait until one of the first nfds descriptors of readfds can be read or
// one of writefds (when given) written, or waitms milliseconds have passed
// (-1: no bound; 0: only look, never wait); the noted signals end the wait
// too, and *took gets those that came. Like select(2), but a wait that only
// signals ended gives -1 with EINTR.
int waitinput(int nfds, fd_set* readfds, fd_set* writefds, int waitms, sigbits* took);

// ==== Sockets and names ====================================================

// Ask for a receive buffer large enough to ride out bursts; the kernel caps it.
void growrcvbuf(int fd);
// The UDP socket: a larger buffer too, and the kernel's drop count as it
// stands now taken as the baseline, so that drops from before this run (on
// a passed socket) are not told again.
void prepudpsock(int fd);
// One datagram from the UDP socket, like recvfrom(2) into from.
ssize_t recvudp(int fd, char* buf, size_t len, int flags, sockaddr_in* from);
// Datagrams that the receive queue of fd, the UDP socket, dropped since the
// last call or since prepudpsock, from the socket's own drop counter.
uint32_t takeudpdrops(int fd);
// From now on fd drops in the kernel every datagram that reaches it (a
// socket filter that accepts nothing), and what it holds already is
// discarded; sending from it is as before. 0, or -1 and errno.
int dropinput(int fd);
// The syslog/udp port in network byte order; 0 and errno untouched when the
// services database has no such entry.
in_port_t syslogport();
// This machine's host name into buf (size bytes, always terminated).
void machinename(char* buf, size_t size);

// The resolver's lookups may run in several threads at once. Each takes the
// resolver's configuration as it stands then (resolv.conf may have
// changed), and holds the name servers' own time-out to at most
// kResolverWait seconds a try and kResolverTries tries, whatever the file
// asks for, so that a silent name server holds a lookup for seconds, not
// tens of seconds.
constexpr int kResolverWait = 1;   // seconds a try waits for an answer
constexpr int kResolverTries = 2;  // tries of each name server
// The first IPv4 address of name; 0 on success, -1 when it does not resolve.
int resolvehost(const char* name, in_addr* out);
// The official name of addr by reverse lookup into name (size bytes, cut
// to fit, always terminated); false when there is none.
bool reversename(const in_addr* addr, char* name, size_t size);
// A detached thread running body(arg) with every signal blocked and a
// small stack (lookups need little); 0, or the error number.
int startthread(void* (*body)(void*), void* arg);

// ==== Connections to collectors ===========================================

// A dead path is noticed within kTcpDeadSeconds: a connect that has not
// completed after kTcpConnectSeconds is given up (the caller's clock), data
// that stays unacknowledged that long ends the connection, and an idle one
// is probed after kTcpKeepIdle seconds, every kTcpKeepInterval, until the
// same time has passed without an answer.
constexpr int kTcpConnectSeconds = 10;
constexpr int kTcpDeadSeconds = 30;  // TCP_USER_TIMEOUT
constexpr int kTcpKeepIdle = 10;     // seconds without traffic before the first probe
constexpr int kTcpKeepInterval = 5;  // seconds between probes
constexpr int kTcpKeepProbes = 4;    // probes unanswered: the idle time and these make 30 s
static_assert(kTcpKeepIdle + kTcpKeepProbes * kTcpKeepInterval == kTcpDeadSeconds,
              "an idle dead path and a busy one are noticed alike");
constexpr int kTcpReadBack = 4096;  // bytes of a collector's talk read at one call

// A non-blocking TCP connect to *to: the descriptor (below the wait's set,
// closed on exec, with the time-out and probes above), with *pending true
// while the connect goes on; -1 and errno when it failed at once.
int tcpconnect(const sockaddr_in* to, bool* pending);
// The outcome of a connect that was pending: 0, or the error number.
int tcpconnecterror(int fd);
// Writes what the connection takes of iov without waiting and without
// SIGPIPE: the count, or -1 and errno (EAGAIN when it takes nothing now).
ssize_t tcpsend(int fd, const iovec* iov, int iovcnt);
// Bytes written into the connection that the collector's host has not yet
// acknowledged (SIOCOUTQ), also once the connection has broken; -1 when it
// cannot be told.
int64_t tcpunacked(int fd);
// What the collector sent, which it should not: at most kTcpReadBack bytes
// are read and dropped, their count added to *heard. 0 while the connection
// stands, 1 when the collector closed it in order (errno 0), -1 and errno
// when it failed.
int tcpreadback(int fd, int64_t* heard);
// What the collector sent, up to len bytes into buf, without waiting: the
// count; 0 when it closed the connection in order; -1 and errno when it
// failed (EAGAIN when nothing has come).
ssize_t tcpreceive(int fd, char* buf, size_t len);

// ==== Spool files ===========================================================

// What openspool gives besides a descriptor and -1 with errno.
constexpr int kNotRegular = -2;  // the name is no regular file (a link is not followed)
constexpr int kInUse = -3;       // another descriptor holds the file's lock
// The spool file path in the folder dir (made with mode 0700 when it is
// missing; the folder itself is taken as given), opened for reading and
// writing at offsets of the caller's, made with mode 0600 when new, never
// through a symbolic link, and locked to this descriptor, so that neither a
// second line for the same target nor a second daemon on the same folder
// writes into it.
int openspool(const char* dir, const char* path);
// The bytes from from to to of the file open on fd go back to the file
// system (the size stays), as far as whole blocks of them do and the file
// system can; nothing happens otherwise.
void punchhole(int fd, int64_t from, int64_t to);
