/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// What the wrappers do when they are interrupted while the tool runs: the
// tool gets the signal too, the wrapper waits for it, cleans up and then ends
// the way the tool ended, so that whoever started the wrapper sees the
// interruption.
#ifndef VOK_DRIVER_INTERRUPTS_H
#define VOK_DRIVER_INTERRUPTS_H

#include <signal.h>
#include <sys/types.h>

namespace vok::driver {

// A terminal's interrupt and quit keys, a hang-up, and the signal build
// systems send to cancel a job.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool is_interrupt(int signal_number);

// Catches every interrupt signal that the caller does not ignore (one it
// ignores is ignored by the tool as well and needs nothing). The handlers
// only record the signal and pass it on to the tool once that runs; a started
// tool gets the caller's dispositions back, since exec resets caught signals
// to their default and the ignored ones were left alone.
void interrupts_catch();

// The interrupt signal caught last, or 0.
int interrupts_caught();

// From now on caught signals are passed on to child; one caught before it
// started is passed on at once.
void interrupts_forward_to(pid_t child);

// Ends the process by signal_number with its default action, without
// leaving a core file; returns only for a signal whose default action does
// not end a process.
void end_by_signal(int signal_number);

}  // namespace vok::driver

#endif  // VOK_DRIVER_INTERRUPTS_H
