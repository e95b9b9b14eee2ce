/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The test plug-in: a shared object that the machine's ar, nm and ranlib
 * load when they are given "--plugin" and its path. They look up and call
 * onload with an array describing their interface; this plug-in claims
 * nothing, so it only reports success. When VOK_TEST_PLUGIN_LOG names a
 * file, each load appends the line "onload <process name>" to it, which
 * proves that the tool received the path and loaded the file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__GNUC__)
#define ZARN_EXPORT __attribute__((visibility("default")))
#else
#define ZARN_EXPORT
#endif

static void process_name(char *buffer, size_t size) {
  snprintf(buffer, size, "?");
  FILE *comm = fopen("/proc/self/comm", "r");
  if (comm == NULL) return;
  if (fgets(buffer, (int)size, comm) != NULL) buffer[strcspn(buffer, "\n")] = '\0';
  fclose(comm);
}

ZARN_EXPORT int onload(void *transfer_vector);

int onload(void *transfer_vector) {
  (void)transfer_vector;
  const char *log = getenv("VOK_TEST_PLUGIN_LOG");
  if (log != NULL && *log != '\0') {
    char name[64];
    process_name(name, sizeof name);
    FILE *out = fopen(log, "a");
    if (out != NULL) {
      fprintf(out, "onload %s\n", name);
      fclose(out);
    }
  }
  return 0;
}
