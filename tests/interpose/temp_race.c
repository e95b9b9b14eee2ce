/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Preloaded into a wrapper, stands in for a hostile second user who wins the
 * race between the creation of a temporary file and its next use: right
 * after mkstemps or mkostemps has made the file, a child running as the user
 * VOK_RACE_UID tries to replace it by a symbolic link to VOK_RACE_VICTIM.
 * Each try appends "swapped <name>" or "refused <name>: <error>" to
 * VOK_RACE_LOG, so that a test can tell that the race was run at all.
 *
 * The library removes LD_PRELOAD from the environment as it is loaded, so
 * the programs the wrapper starts run without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

static void note(const char *text, const char *name, int error) {
  const char *log = getenv("VOK_RACE_LOG");
  FILE *out = log != NULL ? fopen(log, "a") : NULL;
  if (out == NULL) return;
  if (error == 0)
    fprintf(out, "%s %s\n", text, name);
  else
    fprintf(out, "%s %s: %s\n", text, name, strerror(error));
  fclose(out);
}

static void swap_for_link(const char *name) {
  const char *uid_text = getenv("VOK_RACE_UID");
  const char *victim = getenv("VOK_RACE_VICTIM");
  if (uid_text == NULL || victim == NULL) return;
  const uid_t uid = (uid_t)atol(uid_text);
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int error = 0;
    if (setgid(uid) != 0 || setuid(uid) != 0 || unlink(name) != 0 || symlink(victim, name) != 0)
      error = errno;
    _exit(write(fds[1], &error, sizeof error) == (ssize_t)sizeof error ? 0 : 1);
  }
  close(fds[1]);
  int error = EIO;
  if (pid < 0 || read(fds[0], &error, sizeof error) != (ssize_t)sizeof error) error = EIO;
  close(fds[0]);
  if (pid > 0) waitpid(pid, NULL, 0);
  note(error == 0 ? "swapped" : "refused", name, error);
}

int mkstemps(char *name_template, int suffix_length) {
  int (*real)(char *, int);
  /* The form POSIX gives for taking a function from dlsym. */
  *(void **)&real = dlsym(RTLD_NEXT, "mkstemps");
  const int fd = real(name_template, suffix_length);
  if (fd >= 0) swap_for_link(name_template);
  return fd;
}

int mkostemps(char *name_template, int suffix_length, int flags) {
  int (*real)(char *, int, int);
  *(void **)&real = dlsym(RTLD_NEXT, "mkostemps");
  const int fd = real(name_template, suffix_length, flags);
  if (fd >= 0) swap_for_link(name_template);
  return fd;
}
