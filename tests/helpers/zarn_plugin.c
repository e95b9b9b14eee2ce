/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The test plug-in: a shared object that the machine's ar, nm and ranlib
 * load when they are given "--plugin" and its path. They look up and call
 * onload with an array describing their interface; by default this plug-in
 * claims nothing, so it only reports success. When VOK_TEST_PLUGIN_LOG names
 * a file, each load appends the line "onload <process name>" to it, which
 * proves that the tool received the path and loaded the file.
 *
 * As a real plug-in behind vok's own (the dispatch tests copy it into a
 * configuration directory under several names), it also claims: when
 * VOK_TEST_PLUGIN_CLAIMS names a file, onload appends "tags <own file name>
 * <tag>..." with the tags of its transfer vector to that file and registers
 * a claim hook (and a cleanup hook where the host offers one, which appends
 * "cleanup <own file name>"), and each call of the claim hook appends
 * "claim <own file name> <object name> <offset>". The hook reads the object's bytes and
 *   - on "zarn-claim:<own file name>=<symbol>;" claims the object and adds
 *     <symbol> as a defined function;
 *   - on "zarn-error:<own file name>;" reports "<own file name> refuses the
 *     object" as an error message and fails without claiming;
 *   - otherwise claims nothing. */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vok/plugin/interface.h"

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

static vok_ld_message host_message;
static vok_ld_add_symbols host_add_symbols;

/* The base name of this file as it was loaded (dladdr of a variable of
 * its own). */
static const char own_anchor;
static const char *own_name(void) {
  Dl_info info;
  if (dladdr(&own_anchor, &info) == 0 || info.dli_fname == NULL) return "?";
  const char *slash = strrchr(info.dli_fname, '/');
  return slash != NULL ? slash + 1 : info.dli_fname;
}

/* The object's bytes (at most 1 MiB), NUL-terminated in a new block the
 * caller frees; NULL when they cannot be read. */
static char *object_bytes(const struct vok_ld_input_file *file, size_t *length) {
  size_t size = file->filesize > 0 ? (size_t)file->filesize : 0;
  if (size > (1u << 20)) size = 1u << 20;
  char *bytes = malloc(size + 1);
  if (bytes == NULL) return NULL;
  ssize_t got = pread(file->fd, bytes, size, file->offset);
  if (got < 0) got = 0;
  bytes[got] = '\0';
  *length = (size_t)got;
  return bytes;
}

/* Where marker followed by this file's name and terminator occurs in the
 * bytes: the character after the terminator, or NULL. */
static const char *find_marker(const char *bytes, size_t length, const char *marker, char terminator) {
  char key[320];
  snprintf(key, sizeof key, "%s%s%c", marker, own_name(), terminator);
  const size_t key_length = strlen(key);
  for (size_t i = 0; i + key_length <= length; ++i)
    if (memcmp(bytes + i, key, key_length) == 0) return bytes + i + key_length;
  return NULL;
}

static enum vok_ld_status cleanup(void) {
  FILE *out = fopen(getenv("VOK_TEST_PLUGIN_CLAIMS"), "a");
  if (out == NULL) return VOK_LDPS_ERR;
  fprintf(out, "cleanup %s\n", own_name());
  fclose(out);
  return VOK_LDPS_OK;
}

static void log_claim(const struct vok_ld_input_file *file) {
  const char *log = getenv("VOK_TEST_PLUGIN_CLAIMS");
  FILE *out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "claim %s %s %lld\n", own_name(), file->name, (long long)file->offset);
  fclose(out);
}

static enum vok_ld_status claim_file(const struct vok_ld_input_file *file, int *claimed) {
  *claimed = 0;
  log_claim(file);
  size_t length = 0;
  char *bytes = object_bytes(file, &length);
  if (bytes == NULL) return VOK_LDPS_ERR;
  enum vok_ld_status status = VOK_LDPS_OK;
  const char *symbol = find_marker(bytes, length, "zarn-claim:", '=');
  if (find_marker(bytes, length, "zarn-error:", ';') != NULL) {
    if (host_message != NULL) host_message(VOK_LDPL_ERROR, "%s refuses the object", own_name());
    status = VOK_LDPS_ERR;
  } else if (symbol != NULL && host_add_symbols != NULL) {
    char name[128];
    size_t n = 0;
    while (n + 1 < sizeof name && symbol + n < bytes + length && symbol[n] != ';') {
      name[n] = symbol[n];
      ++n;
    }
    name[n] = '\0';
    struct vok_ld_symbol added;
    memset(&added, 0, sizeof added);
    added.name = name;
    added.def = VOK_LDPK_DEF;
    added.symbol_type = VOK_LDST_FUNCTION;
    added.visibility = VOK_LDPV_DEFAULT;
    status = host_add_symbols(file->handle, 1, &added);
    *claimed = status == VOK_LDPS_OK;
  }
  free(bytes);
  return status;
}

/* With VOK_TEST_PLUGIN_CLAIMS set: keeps the host's calls and registers the
 * claim hook; 0 when that worked. */
static int register_claims(struct vok_ld_tv *tv) {
  const char *log = getenv("VOK_TEST_PLUGIN_CLAIMS");
  if (log == NULL || *log == '\0') return 0;
  vok_ld_register_claim_file register_claim = NULL;
  FILE *out = fopen(log, "a");
  if (out != NULL) {
    fprintf(out, "tags %s", own_name());
    for (const struct vok_ld_tv *entry = tv; entry->tv_tag != VOK_LDPT_NULL; ++entry)
      fprintf(out, " %d", (int)entry->tv_tag);
    fprintf(out, "\n");
    fclose(out);
  }
  for (; tv->tv_tag != VOK_LDPT_NULL; ++tv) {
    if (tv->tv_tag == VOK_LDPT_MESSAGE) host_message = tv->tv_u.tv_message;
    if (tv->tv_tag == VOK_LDPT_ADD_SYMBOLS) host_add_symbols = tv->tv_u.tv_add_symbols;
    if (tv->tv_tag == VOK_LDPT_REGISTER_CLAIM_FILE_HOOK) register_claim = tv->tv_u.tv_register_claim_file;
    if (tv->tv_tag == VOK_LDPT_REGISTER_CLEANUP_HOOK && tv->tv_u.tv_register_cleanup(cleanup) != VOK_LDPS_OK)
      return 1;
  }
  if (register_claim == NULL) return 1;
  return register_claim(claim_file) == VOK_LDPS_OK ? 0 : 1;
}

ZARN_EXPORT int onload(void *transfer_vector);

int onload(void *transfer_vector) {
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
  return register_claims(transfer_vector);
}
