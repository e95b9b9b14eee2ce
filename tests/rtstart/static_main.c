/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Program linked with the test runtime as a static archive. Its only reference
 * into the runtime is the unit's static-linking hook, which alone makes the
 * link take in the start-up unit, and with it the constructor and destructor.
 * main appends "main" to the same log as the runtime's routines, so the log
 * shows what ran before main and what ran after it returned. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "vok/rtstart/rtstart.h"

int main(void) {
  _tamreli_stupid_function_name_for_static_linking();
  const char *path = getenv("RTSTART_TEST_LOG");
  if (path == NULL) return 2;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  if (write(fd, "main\n", 5) != 5) return 4;
  if (close(fd) != 0) return 5;
  return 0;
}
