// manager.h -- what the daemon has to do with a service manager around it:
// the sockets it passes, the notices it is sent, and the local socket's
// name, which a start-up clears and a stop removes only while it is ours.
#pragma once

#include <netinet/in.h>

// ==== The local socket's name ==============================================

// Clear the way for binding path: a socket left there by an earlier run is
// removed; anything else is left in place and refused, -1 with EEXIST. A
// socket that cannot be removed gives -1 with the unlink's own error.
int clearsockname(const char* path);
// Remember that this daemon bound path: the socket it names now is ours.
void ownsockname(const char* path);
// Remove path while it is still the socket that this daemon bound; a name
// that another socket or a file has taken over meanwhile stays.
void dropsockname(const char* path);

// ==== Service manager ======================================================

constexpr int kFirstPassedFd = 3;  // passed sockets are 3, 4, ...

// How many sockets the service manager passed to this very process (none
// unless LISTEN_PID names it; both variables are plain decimal numbers or
// count as missing); the variables are cleared, and the descriptors are
// closed on exec from now on.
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
