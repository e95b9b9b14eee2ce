/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Linked into the programs of a coverage build only (VOK_COVERAGE): the
 * wrappers and the test programs, with -Wl,--wrap for the three calls
 * below. A process that ends by a signal never writes its coverage
 * counters, so they are written just before it raises a signal, aborts, or
 * unblocks signals (the wrapper does that only on its way to ending by a
 * pending one), and then start again from zero, so that a process which
 * goes on adds the rest when it exits. Nothing here runs in any other
 * build. */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

void __gcov_dump(void);
void __gcov_reset(void);

/* A process that has become another user (a test's unprivileged child)
 * cannot write the counter files; trying would only add messages to its
 * standard error. */
static uid_t first_user;

__attribute__((constructor)) static void note_user(void) { first_user = geteuid(); }

static void flush(void) {
  if (geteuid() != first_user) return;
  __gcov_dump();
  __gcov_reset();
}

int __real_raise(int sig);
void __real_abort(void);
int __real_sigprocmask(int how, const sigset_t *set, sigset_t *old);

int __wrap_raise(int sig) {
  flush();
  return __real_raise(sig);
}

void __wrap_abort(void) {
  flush();
  __real_abort();
}

int __wrap_sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  if (how == SIG_UNBLOCK) flush();
  return __real_sigprocmask(how, set, old);
}
