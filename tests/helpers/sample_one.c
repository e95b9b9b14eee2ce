/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Archive member for the tests with the real ar, nm and ranlib. Compiled by
 * tests/driver.cmake for the target, not by this directory's project. */
int sample_one_value = 1;

int sample_one(int x) { return x + sample_one_value; }
