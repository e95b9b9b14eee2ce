/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
#ifndef DEMO_H
#define DEMO_H

void greet(const char *name);
int count_vowels(const char *text);

#endif
