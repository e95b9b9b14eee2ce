/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Argument vectors: splitting text with the response-file quoting rules,
 * writing vectors back so that splitting returns them, copying, counting,
 * freeing, and expanding @file arguments.
 *
 * An ArgVector is a null-terminated array of NUL-terminated strings. One
 * made here is one heap array plus one heap block per string, released with
 * argv_free (or free on each part). Compiles as C11 and as C++. */
#ifndef VOK_ARGV_ARGV_H
#define VOK_ARGV_ARGV_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char **ArgVector;

enum {
  ARGV_INITIAL_SLOTS = 8, /* slots of a fresh vector from argv_split */
  ARGV_FILE_LIMIT = 2000  /* @ arguments examined per argv_expand_files call */
};

/* New vector of the arguments in text, owned by the caller; null only when
 * text is null. Malformed quoting is not an error. */
ArgVector argv_split(const char *text);

/* Writes each argument escaped and followed by a line feed. 0 when all was
 * written; 1 when stream or vector is null or an output call failed
 * (nothing is written after the failing call). Neither flushes nor closes stream;
 * holds the stream's lock for the whole call. */
int argv_write(char *const *vector, FILE *stream);

/* Deep copy with exactly count + 1 slots, owned by the caller; null for a
 * null vector. */
ArgVector argv_dup(char *const *vector);

/* Number of strings before the first null; 0 for null. */
int argv_count(char *const *vector);

/* Frees every string, then the array; null is ignored. */
void argv_free(ArgVector vector);

/* Replaces every "@name" argument after slot 0 of *vector by the arguments
 * that the file name holds, recursively. When at least one file was read,
 * *vector becomes a new vector owned by the caller and *count its length;
 * otherwise both stay unchanged. The entry vector is never written or freed.
 * A directory or more than ARGV_FILE_LIMIT - 1 @ arguments print a message
 * and end the process through fatal_exit(1). */
void argv_expand_files(int *count, ArgVector *vector);

#ifdef __cplusplus
}
#endif

#endif /* VOK_ARGV_ARGV_H */
