/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Preloaded into a wrapper by the tests, makes one step of the run go wrong
 * at a chosen moment. VOK_FAULT names the fault:
 *
 *   signal-in-open:<n>       raise signal n in the wrapper when it first
 *                            opens a file with open (a response file being
 *                            expanded), then open it
 *   signal-in-write:<n>      raise signal n when the wrapper first writes
 *                            (the temporary response file), then write
 *   signal-after-spawn:<n>   once the tool has been started and has written
 *                            the file VOK_FAULT_WAIT (the fake tool's process
 *                            id file), raise signal n before the spawn call
 *                            returns: the wrapper does not know the tool's
 *                            process id yet
 *   fail-mkostemps           creating the temporary file fails (EACCES)
 *   fail-write               writing it fails (EIO)
 *   fail-wait                waiting for the tool fails (ECHILD), after the
 *                            tool has been reaped
 *   stopped-child            waiting reports the tool as stopped by SIGSTOP,
 *                            after it has been reaped
 *   fail-read:<path>         every read of the file at path but the first
 *                            fails (EIO), whichever descriptor it comes
 *                            through: a response file
 *                            longer than one read gives its first block and
 *                            then an error
 *   no-report-file:<n>       the ways of making the plug-in's report file
 *                            fail, every time: 1 memfd_create (ENOSYS),
 *                            2 that and open with O_TMPFILE (EOPNOTSUPP),
 *                            3 those and mkostemps (EACCES)
 *
 * Every fault but fail-read and no-report-file fires once. The library removes LD_PRELOAD from the
 * environment as it is loaded, so the programs the wrapper starts run
 * without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

static int fired = 0;

/* Whether the fault is `name` (and not fired yet); its number, if it has
 * one, goes to number_out. */
static int fault_is(const char *name, int *number_out) {
  const char *fault = getenv("VOK_FAULT");
  if (fired || fault == NULL) return 0;
  const size_t length = strlen(name);
  if (strncmp(fault, name, length) != 0) return 0;
  if (fault[length] == ':' && number_out != NULL)
    *number_out = atoi(fault + length + 1);
  else if (fault[length] != '\0')
    return 0;
  fired = 1;
  return 1;
}

/* How many ways of making the report file fail (no-report-file:<n>). */
static int report_file_faults(void) {
  const char *fault = getenv("VOK_FAULT");
  const char *name = "no-report-file:";
  return fault != NULL && strncmp(fault, name, strlen(name)) == 0 ? atoi(fault + strlen(name)) : 0;
}

/* real_<name>: the next definition of name, libc's. */
#define REAL(name)               \
  __typeof__(&name) real_##name; \
  *(void **)&real_##name = dlsym(RTLD_NEXT, #name)

/* open and, where the C library's open is its 64-bit form, open64. */
static int open_with_fault(const char *path, int flags, va_list args, __typeof__(&open) real) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
  int sig = 0;
  if (fault_is("signal-in-open", &sig)) raise(sig);
  if ((flags & O_TMPFILE) == O_TMPFILE && report_file_faults() >= 2) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

int open(const char *path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  const int fd = open_with_fault(path, flags, args, real_open);
  va_end(args);
  return fd;
}

int open64(const char *path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  const int fd = open_with_fault(path, flags, args, real_open64);
  va_end(args);
  return fd;
}

ssize_t write(int fd, const void *buffer, size_t size) {
  REAL(write);
  int sig = 0;
  if (fault_is("signal-in-write", &sig)) raise(sig);
  if (fault_is("fail-write", NULL)) {
    errno = EIO;
    return -1;
  }
  return real_write(fd, buffer, size);
}

int mkostemps(char *name_template, int suffix_length, int flags) {
  REAL(mkostemps);
  if (fault_is("fail-mkostemps", NULL) || report_file_faults() >= 3) {
    errno = EACCES;
    return -1;
  }
  return real_mkostemps(name_template, suffix_length, flags);
}

int memfd_create(const char *name, unsigned int flags) {
  REAL(memfd_create);
  if (report_file_faults() >= 1) {
    errno = ENOSYS;
    return -1;
  }
  return real_memfd_create(name, flags);
}

/* Waits (at most 20 s) for the file the started tool writes. */
static void wait_for_tool(void) {
  const char *marker = getenv("VOK_FAULT_WAIT");
  const struct timespec tick = {0, 10 * 1000 * 1000};
  struct stat status;
  for (int i = 0; marker != NULL && i < 2000 && stat(marker, &status) != 0; ++i) nanosleep(&tick, NULL);
}

static int after_spawn(int rc) {
  int sig = 0;
  if (rc == 0 && fault_is("signal-after-spawn", &sig)) {
    wait_for_tool();
    raise(sig);
  }
  return rc;
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  REAL(posix_spawn);
  return after_spawn(real_posix_spawn(pid, path, actions, attr, argv, envp));
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  REAL(posix_spawnp);
  return after_spawn(real_posix_spawnp(pid, file, actions, attr, argv, envp));
}

/* The faults of waiting, applied to what the real call returned. */
static pid_t after_wait(pid_t waited, int *status) {
  if (waited <= 0) return waited;
  if (fault_is("fail-wait", NULL)) {
    errno = ECHILD;
    return -1;
  }
  if (fault_is("stopped-child", NULL) && status != NULL) *status = 0x137f; /* stopped by SIGSTOP */
  return waited;
}

pid_t wait4(pid_t pid, int *status, int options, struct rusage *usage) {
  REAL(wait4);
  return after_wait(real_wait4(pid, status, options, usage), status);
}

pid_t waitpid(pid_t pid, int *status, int options) {
  REAL(waitpid);
  return after_wait(real_waitpid(pid, status, options), status);
}

/* Whether fd is open on the file at path. */
static int same_file(int fd, const char *path) {
  struct stat open_file, named;
  return fstat(fd, &open_file) == 0 && stat(path, &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

/* Whether a read of fd is one that fail-read makes fail. */
static int read_fails(int fd) {
  static int reads_of_file = 0;
  const char *fault = getenv("VOK_FAULT");
  const char prefix[] = "fail-read:";
  return fault != NULL && strncmp(fault, prefix, sizeof prefix - 1) == 0 &&
         same_file(fd, fault + sizeof prefix - 1) && ++reads_of_file > 1;
}

ssize_t read(int fd, void *buffer, size_t count) {
  REAL(read);
  if (read_fails(fd)) {
    errno = EIO;
    return -1;
  }
  return real_read(fd, buffer, count);
}
