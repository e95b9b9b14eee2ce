/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* A C program that uses the installed library as any other project would:
 * writes an argument vector to a response file and reads it back through
 * @file expansion, then finds that file through a search list. Exits 0
 * when every check holds, otherwise prints the failed checks and exits 1. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Every installed header, so that each compiles where it is installed;
 * the pipeline and rtstart are not called here. */
#include <vok/argv/argv.h>
#include <vok/pex/pex.h>
#include <vok/rtstart/rtstart.h>
#include <vok/search/search.h>
#include <vok/support/support.h>

static int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "consumer.c:%d: check failed: %s\n", __LINE__, #cond); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

int main(void) {
  char *const args[] = {"plain", "two words", "it's", "say \"hi\"", "back\\slash", "tab\there", NULL};
  const int nargs = (int)(sizeof args / sizeof args[0]) - 1;

  /* The round trip: argv_write, then @file expansion. */
  char *name = temp_file_make(".rsp");
  FILE *out = fopen(name, "w");
  CHECK(out != NULL);
  if (out == NULL) return 1;
  CHECK(argv_write(args, out) == 0);
  CHECK(fclose(out) == 0);

  char *at = strings_join("@", name, (char *)NULL);
  char *entry[] = {"consumer", at, NULL};
  ArgVector vector = entry;
  int count = 2;
  argv_expand_files(&count, &vector);
  CHECK(vector != entry);
  CHECK(count == 1 + nargs);
  CHECK(argv_count(vector) == count);
  for (int i = 0; i < nargs && i + 1 < count; ++i) {
    if (strcmp(vector[i + 1], args[i]) != 0) {
      fprintf(stderr, "argument %d came back as [%s], written as [%s]\n", i, vector[i + 1], args[i]);
      ++failures;
    }
  }

  /* The lookup: the file's directory after one that does not exist. */
  const char *base = path_basename(name);
  char *dir = must_strdup(name);
  dir[base - name] = '\0';
  char *dirs = strings_join("/nonexistent-vok-consumer-dir:", dir, (char *)NULL);
  SearchList list = {NULL, 0};
  search_list_from_string(dirs, &list);
  char *found = search_list_find(&list, base, R_OK);
  CHECK(found != NULL && strcmp(found, name) == 0);
  CHECK(search_list_find(&list, "no-such-vok-consumer-file", R_OK) == NULL);

  CHECK(unlink(name) == 0);
  if (failures) return 1;
  printf("C consumer: response file round trip of %d arguments and search-list lookup passed\n", nargs);
  return 0;
}
