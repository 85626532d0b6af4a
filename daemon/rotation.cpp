// rotation.cpp -- keeps a log file near its size limit: the live file
// becomes generation 0 and older generations move up to num_logs. Only
// regular files rotate.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "jotterd.h"
#include "platform.h"

void rotatelog(logdest* d) {
  // A device or a FIFO (a FILE that was no regular file when opened), and
  // the console even where it is no terminal: there is nothing to move, and
  // their names are no files of the daemon's, but may be every program's
  // (a device of the host's /dev). Their count starts over.
  if (d->special || isconsolename(d->path)) {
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
  int32_t size = regularsize(fd);
  d->filesize = size < 0 ? 0 : size;
  // Something other than a file took the name meanwhile: written as such
  // from now on, never moved.
  if (size < 0) {
    d->special = true;
    prepstall(d);
  }
}
