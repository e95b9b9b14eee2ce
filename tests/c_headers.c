/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The public headers compile as C11, and the library's functions are callable
 * from C with the declared types. Exits 0 when every check holds, otherwise
 * prints the failed checks and exits 1. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vok/argv/argv.h"
#include "vok/pex/pex.h"
#include "vok/search/search.h"
#include "vok/support/support.h"

/* Counts failed checks across the whole run; main turns any nonzero total into exit status 1. */
static int failures = 0;

/* A failure is recorded and execution carries on, so one run can report several failures. The
   do/while wrapper makes the macro a single statement, usable in an unbraced if/else. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

_Static_assert(sizeof(pex_times) == 16, "pex_times is four 32-bit integers");
_Static_assert(sizeof(char_class_table) == 512, "256 16-bit class masks");

int main(void) {
  /* The cast matters: variadic arguments are not converted to a parameter type, and NULL may be a
     plain integer 0 in C. The empty piece adds nothing and does not end the list. */
  char *joined = strings_join("ab", "", "c", (const char *)NULL);
  CHECK(strcmp(joined, "abc") == 0);
  /* The old string is passed twice, the second time as the first piece of the result: "abc" plus
     "d" gives "abcd". */
  joined = strings_rejoin(joined, joined, "d", (const char *)NULL);
  CHECK(strcmp(joined, "abcd") == 0);
  CHECK(strings_join_length("ab", "cde", (const char *)NULL) == 5);
  free(joined);

  /* Even a zero-size request must yield a readable, zeroed first byte. */
  char *block = must_calloc(0, 0);
  CHECK(block != NULL && block[0] == 0);
  block = must_realloc(block, 0);
  CHECK(block != NULL);
  free(block);

  CHECK(strcmp(path_basename_unix("a/b/c"), "c") == 0);
  CHECK(strcmp(path_basename_dos("c:\\x\\y.o"), "y.o") == 0);
  /* Comparing against the full mask requires both bits; a bare nonzero test would pass with one. */
  CHECK((char_class_table['_'] & (CC_PUNCT | CC_IDSTART)) == (CC_PUNCT | CC_IDSTART));
  CHECK(char_class_table[0xff] == 0);
  CHECK(char_upper_table['q'] == 'Q' && char_lower_table['Q'] == 'q');

  const char *dir = temp_dir();
  CHECK(dir[strlen(dir) - 1] == '/');
  char *name = temp_file_make(".c11");
  CHECK(strncmp(name, dir, strlen(dir)) == 0);
  /* The file must already exist on return, not just be a free name. */
  CHECK(access(name, R_OK | W_OK) == 0);
  unlink(name);
  free(name);

  SearchList list = {0};
  /* Three entries result: "one" gains a slash, "two/" keeps its own, and the empty piece after the
     last colon becomes "./". */
  search_list_from_string("one:two/:", &list);
  CHECK(list.entries != NULL && strcmp(list.entries->prefix, "one/") == 0);
  CHECK(list.entries->next != NULL && strcmp(list.entries->next->prefix, "two/") == 0);
  CHECK(list.entries->next->next != NULL && strcmp(list.entries->next->next->prefix, "./") == 0);
  /* "one/" and "two/" are 4 characters each, terminator not counted. */
  CHECK(list.longest == 4);
  search_list_prepend(&list, "/");
  char *found = search_list_find(&list, "bin/sh", X_OK);
  CHECK(found != NULL && strcmp(found, "/bin/sh") == 0);
  free(found);
  CHECK(search_list_find(&list, "no-such-file-anywhere", 0) == NULL);

  int count = 0;
  char **parts = split_path_components("/usr/lib/vok/", &count);
  /* The NULL terminator sits at index count and is not included in it. */
  CHECK(parts != NULL && count == 4 && strcmp(parts[3], "vok/") == 0 && parts[4] == NULL);
  free_path_components(parts);

  /* The program's directory /opt/x/bin/ stands in for /usr/bin/; one ".." climbs to the shared
     parent, then lib/vok/ follows. */
  char *relocated = relocated_prefix_raw("/opt/x/bin/vok-ar", "/usr/bin/", "/usr/lib/vok/");
  CHECK(relocated != NULL && strcmp(relocated, "/opt/x/bin/../lib/vok/") == 0);
  free(relocated);
  /* A program already in the configured directory needs no relocation, hence NULL. */
  CHECK(relocated_prefix("/usr/bin/vok-ar", "/usr/bin/", "/usr/lib/vok/") == NULL);

  /* The list's own nodes are never freed by the library; the test does. */
  for (SearchEntry *e = list.entries; e != NULL;) {
    /* Read the link before free(e), since the node is invalid afterwards. */
    SearchEntry *next = e->next;
    free(e->prefix);
    free(e);
    e = next;
  }

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("c_headers: all checks passed");
  return 0;
}
