/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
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
 *   VOK_FAKE_SIGNALS file that receives the blocked and the ignored signals
 *                    the tool started with, as two lines of numbers
 *   VOK_FAKE_ATTACK  user id of a hostile second user: before anything is
 *                    read, a child running as that user tries to rewrite,
 *                    move away and replace each "@name" file; what worked is
 *                    written to "<log>.attack", one line per try
 *   VOK_FAKE_SELF    file that receives the device and inode numbers of
 *                    the program file this process runs, "<dev> <ino>\n"
 *                    (which file ran, whatever path it was started by)
 *   VOK_FAKE_WAIT    file that receives the tool's process id once it runs;
 *                    the tool then waits (at most 30 s) to be signalled, or
 *                    with VOK_FAKE_ON_SIGNAL=catch catches the interrupt
 *                    signals and exits with 7, or with VOK_FAKE_ON_SIGNAL=
 *                    ignore ignores them and exits with 5 as soon as the file
 *                    "<wait file>.go" exists; with VOK_FAKE_ON_SIGNAL=count
 *                    it catches them, keeps catching for another 300 ms
 *                    (a second copy of a signal arrives at once), writes
 *                    "<signal> <times caught>" to "<wait file>.signals" and
 *                    exits with 7; with VOK_FAKE_ON_SIGNAL=unblock it
 *                    unblocks every signal once "<wait file>.go" exists (so
 *                    that a pending one takes its default action)
 *   VOK_FAKE_FDS     file that receives the value of VOK_PLUGIN_REPORT as
 *                    the line "report <value>" ("report unset" without it),
 *                    then one line "fd <number> <target>" per descriptor the
 *                    tool started with, <target> being what /proc/self/fd
 *                    shows for it
 *   VOK_FAKE_REPORT  text written, in one call, to the descriptor that
 *                    VOK_PLUGIN_REPORT names, as a plug-in reports there
 *                    (nothing without that variable)
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
  /* Only regular files: opening a FIFO without a writer would block. */
  struct stat status;
  if (stat(name, &status) != 0 || !S_ISREG(status.st_mode)) {
    free(copy_name);
    return;
  }
  /* Read whole and closed before the copy is made: one descriptor beyond
   * the standard ones at a time, so that the tool also runs under the low
   * descriptor limits the tests give the wrapper. */
  FILE *from = fopen(name, "rb");
  if (from != NULL) {
    const size_t length = (size_t)status.st_size;
    char *text = malloc(length + 1);
    if (text == NULL) exit(120);
    const size_t got = fread(text, 1, length, from);
    const int failed = ferror(from);
    fclose(from);
    FILE *to = fopen(copy_name, "wb");
    if (failed || to == NULL || fwrite(text, 1, got, to) != got || fclose(to) != 0) exit(121);
    free(text);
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

static void report_signals(const char *path) {
  FILE *out = fopen(path, "w");
  if (out == NULL) exit(130);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, NULL, &mask);
  fputs("blocked:", out);
  for (int sig = 1; sig < 32; ++sig)
    if (sigismember(&mask, sig) == 1) fprintf(out, " %d", sig);
  fputs("\nignored:", out);
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction action;
    if (sigaction(sig, NULL, &action) == 0 && action.sa_handler == SIG_IGN) fprintf(out, " %d", sig);
  }
  fputs("\n", out);
  if (fclose(out) != 0) exit(131);
}

/* One try of the hostile user on name: 0 when it succeeded, else errno. */
static int try_replace(const char *name) {
  if (unlink(name) != 0 && errno != ENOENT) return errno;
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno;
  const char text[] = "--plugin /hostile/plugin.so\n";
  int ok = write(fd, text, sizeof text - 1) == (ssize_t)(sizeof text - 1);
  close(fd);
  return ok ? 0 : EIO;
}

static int try_rewrite(const char *name) {
  int fd = open(name, O_WRONLY | O_TRUNC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

static int try_rename(const char *name) {
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", name);
  return rename(name, moved) == 0 ? 0 : errno;
}

static void attack(const char *log, int argc, char **argv, uid_t uid) {
  char path[4096];
  snprintf(path, sizeof path, "%s.attack", log);
  FILE *out = fopen(path, "w");
  if (out == NULL) exit(132);
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '@') continue;
    int fds[2];
    if (pipe(fds) != 0) exit(133);
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      int results[3];
      results[0] = try_rewrite(argv[i] + 1);
      results[1] = try_rename(argv[i] + 1);
      results[2] = try_replace(argv[i] + 1);
      _exit(write(fds[1], results, sizeof results) == (ssize_t)sizeof results ? 0 : 1);
    }
    close(fds[1]);
    int results[3];
    int status = 0;
    const int got = (int)read(fds[0], results, sizeof results);
    close(fds[0]);
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0 || got != (int)sizeof results) exit(134);
    const char *names[3] = {"rewrite", "rename", "replace"};
    for (int t = 0; t < 3; ++t)
      fprintf(out, "%s %s\n", names[t], results[t] == 0 ? "succeeded" : strerror(results[t]));
  }
  if (fclose(out) != 0) exit(135);
}

static void on_interrupt(int sig) {
  (void)sig;
  _exit(7);
}

static volatile sig_atomic_t counted_signal = 0;
static volatile sig_atomic_t times_caught = 0;

static void count_interrupt(int sig) {
  counted_signal = sig;
  times_caught = times_caught + 1;
}

/* After the first signal: more copies for a while, then the count. */
static int report_count(const char *wait_file) {
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 30; ++i) nanosleep(&tick, NULL);
  char path[4096];
  snprintf(path, sizeof path, "%s.signals", wait_file);
  FILE *out = fopen(path, "w");
  if (out == NULL || fprintf(out, "%d %d\n", (int)counted_signal, (int)times_caught) < 0 || fclose(out) != 0)
    return 144;
  return 7;
}

static int wait_for_signal(const char *wait_file) {
  const char *mode = getenv("VOK_FAKE_ON_SIGNAL");
  const int catching = mode != NULL && strcmp(mode, "catch") == 0;
  const int ignoring = mode != NULL && strcmp(mode, "ignore") == 0;
  const int counting = mode != NULL && strcmp(mode, "count") == 0;
  int unblocking = mode != NULL && strcmp(mode, "unblock") == 0;
  /* A lasting handler: a signal sent to the process group reaches the tool
   * twice, once directly and once passed on by the wrapper. */
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = catching ? on_interrupt : counting ? count_interrupt : SIG_IGN;
  for (size_t i = 0; i < sizeof interrupt_signals / sizeof interrupt_signals[0]; ++i)
    if ((catching || ignoring || counting) && sigaction(interrupt_signals[i], &action, NULL) != 0) return 143;
  /* Written under another name and renamed, so that a reader never sees a
   * partial id. */
  char go[4096], partial[4096];
  snprintf(go, sizeof go, "%s.go", wait_file);
  snprintf(partial, sizeof partial, "%s.partial", wait_file);
  FILE *out = fopen(partial, "w");
  if (out == NULL || fprintf(out, "%ld\n", (long)getpid()) < 0 || fclose(out) != 0) return 140;
  if (rename(partial, wait_file) != 0) return 141;
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 3000; ++i) {
    if (ignoring && access(go, F_OK) == 0) return 5;
    if (counting && times_caught > 0) return report_count(wait_file);
    if (unblocking && access(go, F_OK) == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, NULL);
      unblocking = 0;
    }
    nanosleep(&tick, NULL);
  }
  return 142;
}

static void report_descriptors(const char *file) {
  /* Listed first, before this function opens anything of its own. */
  int fds[256];
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) exit(150);
  for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
    const int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != dirfd(dir) && count < 256) fds[count++] = fd;
  }
  closedir(dir);
  FILE *out = fopen(file, "w");
  if (out == NULL) exit(151);
  const char *report = getenv("VOK_PLUGIN_REPORT");
  fprintf(out, "report %s\n", report != NULL ? report : "unset");
  for (int i = 0; i < count; ++i) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fds[i]);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    fprintf(out, "fd %d %s\n", fds[i], target);
  }
  if (fclose(out) != 0) exit(152);
}

static void write_report(const char *text) {
  const char *fd_text = getenv("VOK_PLUGIN_REPORT");
  if (fd_text == NULL) return;
  const size_t length = strlen(text);
  if (write(atoi(fd_text), text, length) != (ssize_t)length) exit(153);
}

static void report_self(const char *file) {
  struct stat self;
  FILE *out = fopen(file, "w");
  if (out == NULL) exit(121);
  if (stat("/proc/self/exe", &self) == 0)
    fprintf(out, "%llu %llu\n", (unsigned long long)self.st_dev, (unsigned long long)self.st_ino);
  if (fclose(out) != 0) exit(121);
}

int main(int argc, char **argv) {
  const char *fds_file = getenv("VOK_FAKE_FDS");
  if (fds_file != NULL) report_descriptors(fds_file);
  const char *report_text = getenv("VOK_FAKE_REPORT");
  if (report_text != NULL) write_report(report_text);

  const char *signals_file = getenv("VOK_FAKE_SIGNALS");
  if (signals_file != NULL) report_signals(signals_file);

  const char *log = getenv("VOK_FAKE_LOG");
  const char *attacker = getenv("VOK_FAKE_ATTACK");
  if (log != NULL && attacker != NULL) attack(log, argc, argv, (uid_t)atol(attacker));
  if (log != NULL) record(log, argc, argv);
  const char *self_file = getenv("VOK_FAKE_SELF");
  if (self_file != NULL) report_self(self_file);

  const char *wait_file = getenv("VOK_FAKE_WAIT");
  if (wait_file != NULL) return wait_for_signal(wait_file);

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
