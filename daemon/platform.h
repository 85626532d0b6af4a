// platform.h -- how the daemon's platform interfaces map onto Linux/glibc:
// the console device, opening files and telling their size, the clock,
// signals and the race-free wait, socket buffers and the kernel's drop
// counter, the local socket's name, the service manager (passed sockets,
// readiness), the services entry and the resolver. Nothing else in the
// daemon knows these details.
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
// The console for one entry while no configuration is loaded.
int openconsole();
// A text file for reading, opened without waiting for a FIFO's writer.
FILE* opentext(const char* name);
// The size of the file open on fd, held at 2 GiB; 0 when it cannot be told.
int32_t currentsize(int fd);

// ==== Clock ================================================================

// The one reader of the clock. Tests set g_fixedclock to a non-zero time to
// make the daemon see that time instead of the real one.
extern time_t g_fixedclock;
time_t readclock();
// The same clock in microseconds (g_fixedclock's second and no fraction).
int64_t readclockusec();
// A clock for bounding work in time: nanoseconds that only ever grow.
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
// Wait until one of the first nfds descriptors of readfds can be read (or
// of writefds written, when given), or waitms milliseconds have passed
// (none: no bound); the noted signals end the wait too, and *took gets
// those that came. Like select(2), but a wait that only signals ended
// gives -1 with EINTR.
int waitinput(int nfds, fd_set* readfds, sigbits* took, fd_set* writefds = nullptr,
              int waitms = -1);

// ==== Sockets and names ====================================================

// Ask for a receive buffer large enough to ride out bursts; the kernel caps it.
void growrcvbuf(int fd);
// The UDP socket: a larger buffer too, and the kernel's drop counter on
// every datagram received (see recvudp).
void prepudpsock(int fd);
// One datagram from the UDP socket, like recvfrom(2) into from; it also
// takes the drop counter that the kernel attaches.
ssize_t recvudp(int fd, char* buf, size_t len, int flags, sockaddr_in* from);
// Datagrams that the UDP receive queue dropped since the last call.
uint32_t takeudpdrops();
// The syslog/udp port in network byte order; 0 and errno untouched when the
// services database has no such entry.
in_port_t syslogport();
// This machine's host name into buf (size bytes, always terminated).
void machinename(char* buf, size_t size);
// The first IPv4 address of name; 0 on success, -1 when it does not resolve.
int resolvehost(const char* name, in_addr* out);
// The official name of addr by reverse lookup, or nullptr. The text lives
// in the resolver's storage until the next lookup.
char* reversename(const in_addr* addr);

// ==== Connections to collectors ===========================================

// A non-blocking TCP connect to *to: the descriptor (below the wait's set,
// closed on exec), with *pending true while the connect goes on; -1 and
// errno when it failed at once.
int tcpconnect(const sockaddr_in* to, bool* pending);
// The outcome of a connect that was pending: 0, or the error number.
int tcpconnecterror(int fd);
// Writes what the connection takes of iov without waiting and without
// SIGPIPE: the count, or -1 and errno (EAGAIN when it takes nothing now).
ssize_t tcpsend(int fd, const iovec* iov, int iovcnt);
// True when the collector closed its end (errno 0) or the connection failed
// (errno says how): what it sent, which a collector should not, is read
// and dropped.
bool tcppeerclosed(int fd);

// ==== The local socket's name ==============================================

// Clear the way for binding path: a socket left there by an earlier run is
// removed; anything else is left in place and refused, -1 with EEXIST.
int clearsockname(const char* path);
// Remember that this daemon bound path: the socket it names now is ours.
void ownsockname(const char* path);
// Remove path while it is still the socket that this daemon bound; a name
// that another socket or a file has taken over meanwhile stays.
void dropsockname(const char* path);

// ==== Service manager ======================================================

constexpr int kFirstPassedFd = 3;  // passed sockets are 3, 4, ...

// How many sockets the service manager passed to this very process (none
// unless LISTEN_PID names it); the variables are cleared, and the
// descriptors are closed on exec from now on.
int passedsockets();
// AF_UNIX or AF_INET for a datagram socket of the local or internet family;
// else -1 with errno saying why (ENOTSOCK, EPROTOTYPE, EAFNOSUPPORT, or
// EMFILE for a descriptor beyond the wait's set).
int dgramfamily(int fd);
// The port that the socket fd is bound to, network byte order; 0 if none.
in_port_t boundport(int fd);
// Tell the service manager how the daemon stands ("READY=1", ...), when
// NOTIFY_SOCKET names one. A failure changes nothing, errno included.
void notifystate(const char* state);
