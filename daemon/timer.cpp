// timer.cpp -- the 30-second tick (mark messages, due repeat notices), the
// daemon's own error reports, and orderly shutdown.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jotterd.h"
#include "manager.h"
#include "platform.h"

// Datagrams that the kernel dropped from the UDP queue since the last
// report, said once: the daemon cannot save them, but can say they existed.
static void reportdrops() {
  // -l: the filter drops all in the kernel, which counts each as a drop.
  if (inetsock < 0 || drop_udp) return;
  uint32_t lost = takeudpdrops(inetsock);
  if (lost == 0) return;
  char text[kFaultMax];
  snprintf(text, sizeof text, "syslog/udp: the receive queue dropped %u datagram%s", lost,
           lost == 1 ? "" : "s");
  errno = 0;
  reporterr(text);
}

// Destinations that an outage holds try again: a file or a target with its
// next entry (as they do a second after each failure anyway), a target
// whose name did not resolve by looking it up again.
static void retryheld() {
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    if (d->kind == Kind::FORW && d->unresolved)
      retarget(d);
    else if (d->kind != Kind::UNUSED)
      d->held = false;
  }
}

void ontick(int) {
  now = readclock();
  retryheld();
  stalltick();
  if (markseq <= INT32_MAX - kTickSeconds) markseq += kTickSeconds;  // held, not wrapped
  if (markseq >= mark_interval) {
    logmsg(kPriMark, "-- MARK --", localhost, kMarkFlag);
    markseq = 0;
  }
  for (logdest* d = destlist; d != nullptr; d = d->next) {
    int32_t interval = repeatintervals[static_cast<size_t>(d->backoff)];
    if (d->repeats == 0 ||
        static_cast<uint32_t>(now) < static_cast<uint32_t>(d->lastwrite + interval))
      continue;
    if (debug) printf("flush %s: repeated %d times, %d sec.\n", kindname(d), d->repeats, interval);
    flushrepeats(d);
  }
  tcptick();
  reportdrops();
  armalarm(kTickSeconds);
}

void reporterr(const char* text) {
  char report[kReportMax];  // a whole path and its error text fit
  if (errno != 0)
    snprintf(report, sizeof report, "jotterd: %s: %s", text, strerror(errno));
  else
    snprintf(report, sizeof report, "jotterd: %s", text);
  errno = 0;
  if (debug) printf("%s\n", report);
  // Under a service manager the console is seldom looked at: what reaches
  // it goes to the journal too, where the unit's status shows it.
  bool journal = consoletakes(kPriReport) && stderrisjournal();
  logmsg(kPriReport, report, localhost, 0);
  if (journal) tojournal(report);
}

constexpr int64_t kStallStopNanos = 250000000;  // the last chance of stopped terminals
constexpr int64_t kTcpStopNanos = 1000000000;   // the collectors' last second

// Everything that happens at the stop, in order: the service manager is
// told; a signal's stop takes in what the sockets hold, so that nothing the
// kernel accepted for the daemon is lost with it; UDP drops not yet told
// are reported; pending repeats are written; terminals and pipes whose
// output waits get a quarter of a second to take it, and what any
// destination lost is reported; collectors get a second to take their
// queues, and what they could not take is reported; the exit is reported;
// the socket name goes while it is ours.
void stopdaemon(int sig) {
  notifystate("STOPPING=1");
  if (sig != 0) drainsockets();
  reportdrops();
  for (logdest* d = destlist; d != nullptr; d = d->next)
    if (d->repeats != 0) emitentry(d, nullptr);
  stallstop(kStallStopNanos);
  tcpdrain(kTcpStopNanos);
  tcpreportunsent();
  if (sig != 0) {
    if (debug) printf("jotterd: exiting on signal %d\n", sig);
    char text[kFaultMax];
    snprintf(text, sizeof text, "exiting on signal %d", sig);
    errno = 0;
    reporterr(text);
  }
  tcpdrain(0);  // the exit report, as far as the connections take it now
  dropsockname(log_socket);
  exit(0);
}
