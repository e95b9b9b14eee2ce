/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Members of the small archive that the process benchmark lists. */
int bench_small_a(int x) { return x + 1; }
