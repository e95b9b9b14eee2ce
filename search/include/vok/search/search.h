/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Search lists of directory prefixes, and relocated prefixes: where a
 * build-time directory lies for a program that runs from another root.
 *
 * Compiles as C11 and as C++. Every function here allocates through the
 * guarded allocators of vok/support/support.h: when memory runs out it ends
 * the process with their out-of-memory message and status 1, and never
 * returns. A null result therefore always means what the function's comment
 * says (nothing found, no relocation, an empty path), never that an
 * allocation failed. */
#ifndef VOK_SEARCH_SEARCH_H
#define VOK_SEARCH_SEARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One node of a list; owns its prefix string. */
typedef struct SearchEntry {
  char *prefix;
  struct SearchEntry *next;
} SearchEntry;

/* An ordered list of prefixes. A zero-filled SearchList is a valid empty
 * list. Entries are never removed or freed; the list owns them. */
typedef struct SearchList {
  SearchEntry *entries; /* first in search order, null when empty */
  int32_t longest;      /* length of the longest prefix ever added */
} SearchList;

/* Non-zero switches on the trace messages on standard error. Initially 0. */
extern unsigned char search_trace;

/* Stores flag in search_trace. */
void search_trace_set(int flag);

/* Adds a copy of prefix, unchanged, at the front (at_front non-zero) or the
 * end of list. The caller keeps its string. */
void search_list_insert(SearchList *list, const char *prefix, int at_front);
void search_list_append(SearchList *list, const char *prefix);
void search_list_prepend(SearchList *list, const char *prefix);

/* Appends one prefix per ":"-separated element of text: an empty element
 * becomes "./", a "/" is appended unless the element ends in one. */
void search_list_from_string(const char *text, SearchList *list);

/* search_list_from_string on the value of the environment variable name;
 * an unset variable leaves list unchanged, an empty one counts as set. */
void search_list_from_env(const char *name, SearchList *list);

/* The first prefix + name that exists, is not a directory and passes
 * access(mode); an absolute name is only tested itself (no type test).
 * New string owned by the caller, or null when nothing qualifies. */
char *search_list_find(const SearchList *list, const char *name, int mode);

/* Looks the bare program name up in the ":"-separated directories of
 * path_var the way a shell finds a command: the first executable regular
 * file, an empty element meaning "./". New string (the element, a "/" unless
 * it ends in one, and program) owned by the caller, or null when none
 * qualifies or an argument is null. */
char *search_path_program(const char *path_var, const char *program);

/* Splits path into components, each ending after a run of "/" (the run
 * belongs to it), the last one possibly without. New null-terminated array
 * of new strings, count stored through count_out; release it with
 * free_path_components. Null for a null or empty path (count_out is then
 * not written). */
char **split_path_components(const char *path, int *count_out);

/* Frees every string and the array; null is ignored. */
void free_path_components(char **components);

/* Where prefix (a build-time directory) lies as seen from the directory of
 * program, given the build-time bin_dir: program's directory, "../" per
 * bin_dir component beyond the common ones, then the rest of prefix.
 * New string owned by the caller, or null when no relocation applies (the
 * program runs from bin_dir itself, nothing is in common, an argument is
 * null or empty). relocated_prefix resolves symbolic links in the program
 * path, relocated_prefix_raw does not. */
char *relocated_prefix(const char *program, const char *bin_dir, const char *prefix);
char *relocated_prefix_raw(const char *program, const char *bin_dir, const char *prefix);
char *relocated_prefix_core(const char *program, const char *bin_dir, const char *prefix, int resolve_links);

#ifdef __cplusplus
}
#endif

#endif /* VOK_SEARCH_SEARCH_H */
