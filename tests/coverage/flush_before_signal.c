/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Linked into the wrappers of a coverage build only (VOK_COVERAGE), with
 * -Wl,--wrap for the three calls below: a process that ends by a signal
 * never writes its coverage counters, so they are written just before the
 * wrapper raises a signal, aborts, or unblocks signals (the wrapper does
 * that only on its way to ending by a pending one). Nothing here runs in
 * any other build. */
#include <signal.h>
#include <stdlib.h>

void __gcov_dump(void);

int __real_raise(int sig);
void __real_abort(void);
int __real_sigprocmask(int how, const sigset_t *set, sigset_t *old);

int __wrap_raise(int sig) {
  __gcov_dump();
  return __real_raise(sig);
}

void __wrap_abort(void) {
  __gcov_dump();
  __real_abort();
}

int __wrap_sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  if (how == SIG_UNBLOCK) __gcov_dump();
  return __real_sigprocmask(how, set, old);
}
