/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
#include <string.h>

#include "demo.h"

/* Counts ASCII vowels of either case; "archive" gives 3. */
int count_vowels(const char *text) {
  int n = 0;
  for (; *text != '\0'; ++text) {
    /* strchr would also match '\0', so the loop stops first. */
    if (strchr("aeiouAEIOU", *text) != NULL) ++n;
  }
  return n;
}
