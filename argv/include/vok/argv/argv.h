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
 * (nothing is written after the failing call). Each argument is escaped
 * in pieces of a few hundred bytes, each put with one fwrite. Neither
 * flushes nor closes stream. */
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

/* Flags of argv_expand_write. */
enum {
  /* The first argument written after head gains a leading "-" unless it
   * starts with one (an empty one becomes "-"): ar's key letters, which
   * the wrappers' options in front of them force into the dashed form. */
  ARGV_DASH_FIRST = 1
};

/* Results of argv_expand_write. */
enum {
  ARGV_NOTHING_READ = 0, /* no response file was read; output.open was never called */
  ARGV_WRITTEN = 1,      /* at least one was read; everything was written */
  ARGV_WRITE_FAILED = 2, /* at least one was read; a write failed (errno) */
  ARGV_CLOSE_FAILED = 3, /* at least one was read; closing the output failed (errno) */
  ARGV_OPEN_FAILED = 4,  /* at least one was read; output.open failed (errno) */
  ARGV_INTERRUPTED = 5   /* output.stop asked to stop; what was written is of no use */
};

/* Where argv_expand_write writes. */
typedef struct ArgvOutput {
  /* Returns a descriptor open for writing on a regular file, positioned at
   * its end, or -1 with errno set. The first call, once the first response
   * file has been read, makes the file; the expansion owns each descriptor
   * it gets and closes it, also part-way when it needs the descriptor's
   * place (a file can name /dev/fd/N, and descriptors can run out): then it
   * calls open again for the same file, which must be reopened, not made
   * anew (a descriptor on another file ends the expansion with
   * ARGV_OPEN_FAILED, errno EEXIST). After a failure with EMFILE or ENFILE
   * it closes one of its own descriptors, if it holds one, and calls
   * again. */
  int (*open)(void *context);
  /* Nonzero when the expansion must stop at once (an interrupt came); asked
   * after every block read or written. May be null. */
  int (*stop)(void *context);
  void *context;
} ArgvOutput;

/* Writes, in the format of argv_write, the strings of head (may be null)
 * followed by the arguments of vector after slot 0 with every "@name"
 * replaced by what its file holds, recursively: exactly the bytes that
 * argv_write gives for head and for what argv_expand_files makes of
 * vector (with ARGV_DASH_FIRST applied to its first argument after slot
 * 0). The expanded vector is never built: files are read in blocks of
 * bounded size and their arguments are written out in blocks as they are
 * scanned. Head is written as it is, never expanded.
 *
 * The @ arguments follow the rules of argv_expand_files, its messages and
 * its fatal_exit(1) included (slot 0 names the program), with two
 * differences. A file's text ends at its first NUL byte, and nothing after
 * it is read. A file that was opened and whose first block was read but
 * whose later reading fails ends the program: "%s: error: cannot read
 * @-file '%s': %s\n" with the program, the file's name and the reason, and
 * fatal_exit(1) (argv_expand_files reads each file with one call, so for
 * it every read error is that of a first read: the file stays as it is).
 * A name that reaches one of the expansion's own descriptors (the output,
 * an open response file: /dev/fd/N, /proc/self/fd/N) is taken as it would
 * be if that descriptor were not open; running out of descriptors never
 * changes the result: the expansion closes one of its own and goes on, and
 * only where it holds none ends the program with the message above.
 *
 * Nothing is written and output.open is not called before a file has been
 * read; with ARGV_NOTHING_READ the caller uses vector as it stands. After
 * a failed output call nothing more is written, but the files are still
 * examined, so that the fatal errors come out as argv_expand_files gives
 * them. Every descriptor is closed before it returns. Vector is only
 * read. */
int argv_expand_write(char *const *vector, char *const *head, int flags, const ArgvOutput *output);

#ifdef __cplusplus
}
#endif

#endif /* VOK_ARGV_ARGV_H */
