// rotation.cpp -- keeps a log file near its size limit: the live file
// becomes generation 0 and older generations move up to num_logs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "jotterd.h"
#include "platform.h"

void rotatelog(logdest* d) {
  // The console is a device even where it is no terminal: there is nothing
  // to move, and its names are no files of the daemon's. Its count starts over.
  if (isconsolename(d->path)) {
    d->filesize = 0;
    return;
  }
  // Sized for the longest path a record holds and any generation number,
  // so that no name is ever cut into the name of another file.
  char from[kGenNameMax];
  char to[kGenNameMax];
  close(d->fd);
  snprintf(to, sizeof to, "%s.%d", d->path, num_logs);
  unlink(to);
  // Generation i - 1 moves to i, from the top down; counting on i keeps
  // the lowest num_logs from wrapping round to the highest.
  for (int32_t i = num_logs; i > 0; i--) {
    snprintf(from, sizeof from, "%s.%d", d->path, i - 1);
    rename(from, to);
    snprintf(to, sizeof to, "%s", from);
  }
  snprintf(to, sizeof to, "%s.0", d->path);
  rename(d->path, to);
  errno = 0;  // failed moves are passed over in silence
  int fd = openpath(d->path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    d->kind = Kind::UNUSED;
    d->filesize = 0;
    reporterr(d->path);
    return;
  }
  d->fd = static_cast<int16_t>(fd);
  d->filesize = currentsize(fd);
}
