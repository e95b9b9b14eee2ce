/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Members of the archive that the installed-layout test builds: a function
 * that takes and returns floating-point values (passed in VFP registers on
 * the hard-float target) and a data object. */
double platform_scale(double value, float factor) { return value * (double)factor; }

int platform_counter = 3;
