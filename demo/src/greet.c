/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
#include <stdio.h>

#include "demo.h"

void greet(const char *name) { printf("Hello, %s!\n", name); }
