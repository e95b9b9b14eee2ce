/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Archive member for the tests with the real ar, nm and ranlib. Compiled by
 * tests/driver.cmake for the target, not by this directory's project. */
int sample_two(int x) { return 2 * x; }
