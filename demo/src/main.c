/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
#include <stdio.h>

#include "demo.h"

/* Greets the first argument, or a default without one, then reports its vowels. */
int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : "archive";
  greet(name);
  printf("\"%s\" has %d vowels\n", name, count_vowels(name));
  return 0;
}
