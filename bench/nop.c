/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The trivial tool: ignores its arguments and exits 0. Standing in for the
 * wrapped tool, it leaves only the cost of starting and waiting for a
 * process, so what a wrapper adds on top of it is the wrapper's own cost. */
int main(void) { return 0; }
