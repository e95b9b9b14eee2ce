#include <stdio.h>

#include "demo.h"

void greet(const char *name) { printf("Hello, %s!\n", name); }
