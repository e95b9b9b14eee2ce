/* A stand-in for ar, nm and ranlib that records how it was started.
 *
 * Environment:
 *   VOK_FAKE_LOG     file that receives every argument, argv[0] included,
 *                    each followed by a NUL byte (so any byte but NUL
 *                    survives); for each argument "@name" at index i, a copy
 *                    of the file name is written to "<log>.<i>" as well
 *   VOK_FAKE_ECHO    copy standard input to standard output, then write the
 *                    variable's value and a line feed to standard error
 *   VOK_FAKE_CORE    raise the core size limit before a signal, so that the
 *                    kernel may dump core
 *   VOK_FAKE_SIGNAL  end by sending this signal number to itself
 *   VOK_FAKE_EXIT    exit code (default 0)
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int copy_stream(FILE *from, FILE *to) {
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, from)) > 0) {
    if (fwrite(buffer, 1, n, to) != n) return -1;
  }
  return ferror(from) ? -1 : 0;
}

static void copy_response_file(const char *log, int index, const char *name) {
  size_t size = strlen(log) + 32;
  char *copy_name = malloc(size);
  if (copy_name == NULL) exit(120);
  snprintf(copy_name, size, "%s.%d", log, index);
  FILE *from = fopen(name, "rb");
  if (from != NULL) {
    FILE *to = fopen(copy_name, "wb");
    if (to == NULL || copy_stream(from, to) != 0 || fclose(to) != 0) exit(121);
    fclose(from);
  }
  free(copy_name);
}

static void record(const char *log, int argc, char **argv) {
  FILE *out = fopen(log, "wb");
  if (out == NULL) exit(122);
  for (int i = 0; i < argc; ++i) {
    if (fputs(argv[i], out) == EOF || fputc('\0', out) == EOF) exit(123);
  }
  if (fclose(out) != 0) exit(124);
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '@') copy_response_file(log, i, argv[i] + 1);
  }
}

int main(int argc, char **argv) {
  const char *log = getenv("VOK_FAKE_LOG");
  if (log != NULL) record(log, argc, argv);

  const char *echo = getenv("VOK_FAKE_ECHO");
  if (echo != NULL) {
    if (copy_stream(stdin, stdout) != 0 || fflush(stdout) != 0) return 125;
    fprintf(stderr, "%s\n", echo);
  }

  const char *signal_text = getenv("VOK_FAKE_SIGNAL");
  if (signal_text != NULL) {
    if (getenv("VOK_FAKE_CORE") != NULL) {
      struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &limit);
    }
    kill(getpid(), atoi(signal_text));
    return 126; /* the signal did not end the process */
  }

  const char *exit_text = getenv("VOK_FAKE_EXIT");
  return exit_text != NULL ? atoi(exit_text) : 0;
}
