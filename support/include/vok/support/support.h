/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Support library: guarded allocation, the fatal exit, string joining, base
 * names, canonical paths, fixed character classes, temporary files.
 *
 * Compiles as C11 and as C++. Every allocating call here either succeeds or
 * ends the process with the out-of-memory message and status 1; callers never
 * test for null. */
#ifndef VOK_SUPPORT_SUPPORT_H
#define VOK_SUPPORT_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VOK_NORETURN [[noreturn]]
extern "C" {
#else
#define VOK_NORETURN _Noreturn
#endif

#if defined(__GNUC__)
#define VOK_SENTINEL __attribute__((sentinel))
#else
#define VOK_SENTINEL
#endif

/* ---- Guarded allocation ------------------------------------------------ */

/* New block of at least one byte (size 0 counts as 1); caller frees it with
 * free(). Never null: exhaustion ends the process through alloc_failed. */
void *must_malloc(size_t size);

/* New zero-filled block; a count or size of 0 makes both 1. Caller frees it.
 * Never null. */
void *must_calloc(size_t count, size_t size);

/* Resizes block (null: allocates). Size 0 gives a one-byte block, it never
 * frees. Caller owns the result. Never null. */
void *must_realloc(void *block, size_t size);

/* New copy of text, terminator included; caller frees it. Never null. */
char *must_strdup(const char *text);

/* Prints "\n<name>: out of memory allocating <size> bytes after a total of
 * <total> bytes\n" to standard error and calls fatal_exit(1). */
VOK_NORETURN void alloc_failed(size_t size);

/* Stores name (not copied) for the out-of-memory message; the first call also
 * records the program break from which the message counts its total. */
void set_alloc_program_name(const char *name);

/* Calls exit_hook when set, then exit(status). */
VOK_NORETURN void fatal_exit(int status);

typedef void (*exit_hook_fn)(void);

extern const char *alloc_program_name; /* "" until set_alloc_program_name */
extern void *alloc_start_break;        /* null until set_alloc_program_name */
extern exit_hook_fn exit_hook;         /* null: no hook */
extern char *strings_join_buffer;      /* destination of strings_join_shared */

/* ---- Joining string lists ---------------------------------------------- */
/* A string list is one or more string arguments ended by a null pointer; a
 * null first argument makes the list empty. */

/* New string holding the concatenation (one allocation); caller frees it. */
VOK_SENTINEL char *strings_join(const char *first, ...);

/* As strings_join; then frees old (may be null, may be one of the list). */
VOK_SENTINEL char *strings_rejoin(char *old, const char *first, ...);

/* Total length of the list's strings, terminator not counted. */
VOK_SENTINEL size_t strings_join_length(const char *first, ...);

/* Concatenates into dest (at least strings_join_length + 1 bytes, caller's
 * memory) and returns dest. Allocates nothing. */
VOK_SENTINEL char *strings_join_into(char *dest, const char *first, ...);

/* Concatenates into strings_join_buffer (which the caller has pointed at a
 * large enough buffer) and returns it. */
VOK_SENTINEL char *strings_join_shared(const char *first, ...);

/* ---- Paths ------------------------------------------------------------- */

/* Pointer into text just after its last "/" (text itself without one). */
const char *path_basename(const char *text);
const char *path_basename_unix(const char *text);

/* As path_basename_unix, but "\\" separates too and a leading drive letter
 * with ":" is skipped. Pointer into text. */
const char *path_basename_dos(const char *text);

/* New string: realpath() of path, or a copy of path when that fails. Caller
 * frees it. Never null. */
char *path_canonical(const char *path);

/* New string: path with its "." components dropped and each "name/.." pair
 * removed by text alone, never through the file system, so that a path
 * into a tree of links stays inside that tree. Leading ".." of a relative
 * path stay, "/.." is "/"; runs of "/" become one; a final "/" is kept. An
 * empty result is ".". Caller frees it. */
char *path_lexical(const char *path);

/* ---- Character classes ------------------------------------------------- */
/* Locale-independent classes of the ASCII codes; bytes 0x80-0xFF have none.
 * Index with the byte's unsigned value. */

enum {
  CC_BLANK = 0x001,
  CC_CNTRL = 0x002,
  CC_DIGIT = 0x004,
  CC_LOWER = 0x008,
  CC_PRINT = 0x010,
  CC_PUNCT = 0x020,
  CC_SPACE = 0x040,
  CC_UPPER = 0x080,
  CC_XDIGIT = 0x100,
  CC_IDSTART = 0x200,
  CC_VSPACE = 0x400,
  CC_NVSPACE = 0x800
};

extern const uint16_t char_class_table[256];
extern const unsigned char char_upper_table[256]; /* 'a'-'z' to 'A'-'Z' */
extern const unsigned char char_lower_table[256]; /* 'A'-'Z' to 'a'-'z' */

/* ---- Temporary directory and files ------------------------------------- */

/* The temporary directory, chosen once per process from TMPDIR, TMP, TEMP,
 * /tmp, /var/tmp, /tmp, "."; always ends in "/". The same pointer on every
 * call; owned by the library, never freed. */
const char *temp_dir(void);

/* The cached choice of temp_dir(); null until its first call. */
extern char *temp_dir_cache;

/* Creates an empty, closed file named temp_dir() + prefix ("cc" when null) +
 * six unique characters + suffix ("" when null) and returns its name, which
 * the caller frees. Never returns on failure: a file that cannot be created
 * ends the process as temp_file_create_failed does; one whose descriptor
 * cannot be closed ends it by abort alone. */
char *temp_file_create(const char *prefix, const char *suffix);

/* The ending of a temporary file that cannot be created in dir: prints
 * "Cannot create temporary file in <dir>: <strerror(errno)>\n" on standard
 * error and aborts. */
VOK_NORETURN void temp_file_create_failed(const char *dir);

/* temp_file_create(NULL, suffix). */
char *temp_file_make(const char *suffix);

/* Replaces the six "X" characters before the last suffix_length characters
 * of name_template (caller's memory) with characters that make the name
 * unique, creates that file exclusively (mode 0600) and closes it at once.
 * 0 when the file was made and closed; -1 with errno when it could not be
 * made (the template's contents are then unspecified); 1 when it was made
 * but its descriptor could not be closed. */
int temp_file_create_unique(char *name_template, int suffix_length);

/* Creates an empty file named like temp_file_create's and keeps it open:
 * returns its descriptor (read-write, mode 0600, close-on-exec) and stores
 * the new name, which the caller frees, through name_out. Writing through
 * the descriptor means nothing can swap the file between its creation and
 * its filling. When temp_dir() can be written by other users and has no
 * sticky bit (anyone may then rename or delete entries in it), the file is
 * made inside a fresh directory of mode 0700 created there for it, so that
 * its name stays temp_dir() + "cc" + six characters + "/" + prefix + six
 * characters + suffix (neither holding a "/"). Remove both with
 * temp_file_remove. On failure returns
 * -1 with errno set and name_out untouched; nothing is left on disk. */
int temp_file_open(const char *prefix, const char *suffix, char **name_out);

/* Removes a file that temp_file_open made, and the private directory it was
 * made in, if any. 0 on success; -1 with errno of the first failing step. */
int temp_file_remove(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* VOK_SUPPORT_SUPPORT_H */
