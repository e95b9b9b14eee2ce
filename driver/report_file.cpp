// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Making, and reading back, the plug-in's report file.
#include "report_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vok/support/support.h"

namespace vok::driver {
namespace {

// The first descriptor that the tool does not take as a standard stream.
constexpr int kFirstFree = 3;

// Moves fd above the standard descriptors (a caller may have closed one,
// and the tool must not read or write the report as one) and leaves it
// open across exec. -1 with errno when that fails; fd is closed then.
int inheritable_above_standard(int fd) {
  if (fd < 0) return -1;
  int moved = fd;
  if (fd < kFirstFree) {
    moved = fcntl(fd, F_DUPFD, kFirstFree);
    const int saved = errno;
    close(fd);
    errno = saved;
    if (moved < 0) return -1;
  }
  const int flags = fcntl(moved, F_GETFD);
  if (flags < 0 || fcntl(moved, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    const int saved = errno;
    close(moved);
    errno = saved;
    return -1;
  }
  return moved;
}

// A file made under its own name and removed at once; the descriptor stays.
int removed_file() {
  char *name = nullptr;
  const int fd = temp_file_open("vok-report", "", &name);
  if (fd < 0) return -1;
  temp_file_remove(name);
  std::free(name);
  return fd;
}

}  // namespace

int report_file_create(const char *dir) {
  int fd = inheritable_above_standard(memfd_create("vok-plugin-report", 0));
  if (fd < 0) fd = inheritable_above_standard(open(dir, O_TMPFILE | O_RDWR, 0600));
  if (fd < 0) fd = inheritable_above_standard(removed_file());
  return fd;
}

namespace {

// Writes all of text to out; false when a write fails.
bool write_all(int out, const char *text, size_t size) {
  while (size > 0) {
    const ssize_t put = write(out, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

long report_file_copy(int fd, int out) {
  char buffer[4096];
  long total = 0;
  // A failed write stops the copying, not the count: the report was there.
  bool writing = true;
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return total;
    if (writing) writing = write_all(out, buffer, static_cast<size_t>(got));
    at += got;
    total += got;
  }
}

}  // namespace vok::driver
