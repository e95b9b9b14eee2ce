/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Second member of the installed-layout test's archive. */
extern int platform_counter;

int platform_next(void) { return ++platform_counter; }
