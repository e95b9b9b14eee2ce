/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The minimal launcher: runs argv[1] with the following arguments through
 * posix_spawn, waits for it and exits with its status. Any wrapper that must
 * wait for its child costs at least this much; it is the floor the wrappers
 * are compared against. */
#include <errno.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) return 127;
  pid_t pid;
  if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 127;
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
