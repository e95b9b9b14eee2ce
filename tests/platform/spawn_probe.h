/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Whether this machine reports a program that cannot be executed through the
// result of posix_spawn, as libc does on a real kernel.
//
// glibc's posix_spawn starts the child with clone(CLONE_VM | CLONE_VFORK); a
// child whose exec fails stores the error in the parent's memory before it
// exits with status 127, and posix_spawn returns that error. qemu-user runs
// such a clone as a plain fork, so under the emulator the store never reaches
// the parent: posix_spawn succeeds and the failure shows only as the child's
// exit status 127. Tests of the failure reporting skip there.
#ifndef VOK_TESTS_PLATFORM_SPAWN_PROBE_H
#define VOK_TESTS_PLATFORM_SPAWN_PROBE_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vok_test {

inline bool spawn_reports_exec_failure() {
  static const bool reports = [] {
    char name[] = "/nonexistent-vok-spawn-probe/program";
    char *argv[] = {name, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, name, nullptr, nullptr, argv, environ) != 0) return true;
    int status = 0;
    waitpid(pid, &status, 0);
    return false;
  }();
  return reports;
}

constexpr const char *kSpawnProbeSkip =
    "this machine (qemu-user, which runs posix_spawn's vfork-style clone as a fork) does not report "
    "exec failures through posix_spawn: the child exits with status 127 instead";

}  // namespace vok_test

#endif  // VOK_TESTS_PLATFORM_SPAWN_PROBE_H
