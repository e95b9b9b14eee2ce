// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Interrupt signals while the tool runs.
//
// A signal handler cannot be handed parameters, so the two values it needs
// live in this file: the signal caught last and the tool's process id. Both
// are sig_atomic_t and are read and written as a whole. The handler does
// nothing but store and kill(), both async-signal-safe.
#include "interrupts.h"

#include <sys/resource.h>

#include <cerrno>

namespace vok::driver {
namespace {

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a process id must fit the handler's atomic type");

volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t child_pid = 0;

extern "C" void on_interrupt(int signal_number, siginfo_t *info, void *) {
  const int saved_errno = errno;
  caught_signal = signal_number;
  // A terminal signals its whole foreground process group, the tool
  // included: passing such a signal on would deliver it twice.
  const pid_t child = child_pid;
  if (child > 0 && info->si_code != SI_KERNEL) kill(child, signal_number);
  errno = saved_errno;
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kInterruptSignals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

bool is_interrupt(int signal_number) {
  for (int candidate : kInterruptSignals)
    if (candidate == signal_number) return true;
  return false;
}

void interrupts_catch() {
  struct sigaction action {};
  action.sa_sigaction = on_interrupt;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kInterruptSignals) {
    struct sigaction previous {};
    if (sigaction(signal_number, &action, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) sigaction(signal_number, &previous, nullptr);
  }
}

int interrupts_caught() { return caught_signal; }

void interrupts_forward_to(pid_t child) {
  // With the signals held back, a signal is either caught before the id is
  // stored (and passed on here) or after it (and passed on by the handler),
  // never both and never neither.
  const sigset_t set = interrupt_set();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  child_pid = child;
  const int pending = caught_signal;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (pending != 0) kill(child, pending);
}

void end_by_signal(int signal_number) {
  // The tool's end has been reported; a core file of the wrapper would only
  // be left behind.
  const struct rlimit no_core {};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

}  // namespace vok::driver
