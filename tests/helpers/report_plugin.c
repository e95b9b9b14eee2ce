/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* A test plug-in that carries vok's plug-in note, so that the wrappers give
 * it the report file, as they give vok's own plug-in. The machine's ar, nm
 * and ranlib load it and call onload, which claims nothing. When
 * VOK_TEST_REPORT_LINES is set, onload writes each of its lines (a line
 * feed ends each one) to the descriptor that VOK_PLUGIN_REPORT names, one
 * write per line, as a plug-in reports failures there; without that
 * variable it writes them to standard error. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__GNUC__)
#define REPORT_EXPORT __attribute__((visibility("default")))
#else
#define REPORT_EXPORT
#endif

/* The note: owner "vok" (with its NUL), type 1, descriptor "rep1". A
 * section whose name begins with ".note" is a note section; allocated, the
 * linker puts it into a note segment. */
struct vok_note {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[4];
  char desc[4];
};

__attribute__((section(".note.vok"), used, aligned(4))) static const struct vok_note note = {
    4, 4, 1, {'v', 'o', 'k', '\0'}, {'r', 'e', 'p', '1'}};

static int report_descriptor(void) {
  const char *value = getenv("VOK_PLUGIN_REPORT");
  if (value == NULL || *value == '\0') return 2;
  char *end = NULL;
  const long fd = strtol(value, &end, 10);
  return *end == '\0' && fd >= 0 && fd < 65536 ? (int)fd : 2;
}

REPORT_EXPORT int onload(void *transfer_vector);

int onload(void *transfer_vector) {
  (void)transfer_vector;
  const char *lines = getenv("VOK_TEST_REPORT_LINES");
  if (lines == NULL) return 0;
  const int fd = report_descriptor();
  while (*lines != '\0') {
    const char *end = strchr(lines, '\n');
    const size_t length = end != NULL ? (size_t)(end - lines) + 1 : strlen(lines);
    if (write(fd, lines, length) != (ssize_t)length) return 1;
    if (end == NULL && write(fd, "\n", 1) != 1) return 1;
    lines += length;
  }
  return 0;
}
