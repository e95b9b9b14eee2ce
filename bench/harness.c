/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Interleaving process timer.
 *
 *   bench_harness [-w WARMUP] [-n ROUNDS] [-s SEED] [-r PATH] COMMANDS
 *
 * COMMANDS holds one command per line, fields separated by TAB:
 *   name, standard output ("-" for /dev/null, else a file truncated on
 *   every run), program path, arguments...
 * Lines may be of any length and hold any number of arguments (a floor
 * that reads a few thousand files names them all).
 * Every round runs each command once, in an order shuffled afresh per round,
 * so slow drifts of the machine (frequency, other load, cache state) spread
 * evenly over the compared commands. Each run is timed from just before
 * posix_spawn to the return of wait4, which also gives the child's CPU times
 * and peak resident set. Standard input is /dev/null; standard error is
 * inherited so that failures show.
 * With -r, PATH is removed before every run, untimed: commands that create
 * an archive there (`ar rcs PATH ...`) then each start from none, instead of
 * updating the one the run before left.
 *
 * Output on standard output, one CSV line per measured run:
 *   name,round,wall_ns,user_us,sys_us,maxrss_kb,status
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { MAX_COMMANDS = 64 };

typedef struct {
  char *name;
  char *out;
  char **argv; /* null-terminated */
} Command;

static Command commands[MAX_COMMANDS];
static int command_count;

static void die(const char *what) {
  perror(what);
  exit(2);
}

static void read_commands(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) die(path);
  char *line = NULL;
  size_t line_size = 0;
  ssize_t got;
  while ((got = getline(&line, &line_size, f)) >= 0) {
    size_t len = (size_t)got;
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len == 0 || line[0] == '#') continue;
    if (command_count == MAX_COMMANDS) {
      fprintf(stderr, "bench_harness: too many commands\n");
      exit(2);
    }
    Command *c = &commands[command_count++];
    /* At most one argument per TAB, plus the terminating null. */
    size_t slots = 2;
    for (const char *p = line; *p; ++p) slots += *p == '\t';
    c->argv = calloc(slots, sizeof *c->argv);
    if (c->argv == NULL) die("calloc");
    int field = 0, argc = 0;
    char *save = NULL;
    for (char *tok = strtok_r(line, "\t", &save); tok != NULL; tok = strtok_r(NULL, "\t", &save), ++field) {
      char *copy = strdup(tok);
      if (copy == NULL) die("strdup");
      if (field == 0)
        c->name = copy;
      else if (field == 1)
        c->out = copy;
      else
        c->argv[argc++] = copy;
    }
    if (argc == 0) {
      fprintf(stderr, "bench_harness: command without a program: %s\n", c->name != NULL ? c->name : line);
      exit(2);
    }
    c->argv[argc] = NULL;
  }
  free(line);
  fclose(f);
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* xorshift64*: a fixed, seedable order that needs nothing from libc. */
static uint64_t rng_state = 0x9e3779b97f4a7c15u;
static uint64_t rng_next(void) {
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 2685821657736338717u;
}

/* The file removed before every run (-r), or NULL. */
static const char *remove_path;

static void run_one(const Command *c, int round, int record) {
  if (remove_path != NULL && unlink(remove_path) != 0 && errno != ENOENT) die(remove_path);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) die("posix_spawn_file_actions_init");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (strcmp(c->out, "-") == 0)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 1, c->out, O_WRONLY | O_CREAT | O_TRUNC, 0644);

  uint64_t start = now_ns();
  pid_t pid;
  int rc = posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, environ);
  if (rc != 0) {
    errno = rc;
    die(c->argv[0]);
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) die("wait4");
  uint64_t wall = now_ns() - start;
  posix_spawn_file_actions_destroy(&actions);

  if (record) {
    long user = usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec;
    long sys = usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec;
    printf("%s,%d,%llu,%ld,%ld,%ld,%d\n", c->name, round, (unsigned long long)wall, user, sys,
           usage.ru_maxrss, status);
  }
}

int main(int argc, char **argv) {
  int warmup = 20, rounds = 200, opt;
  while ((opt = getopt(argc, argv, "w:n:s:r:")) != -1) {
    switch (opt) {
      case 'w':
        warmup = atoi(optarg);
        break;
      case 'n':
        rounds = atoi(optarg);
        break;
      case 's':
        rng_state ^= strtoull(optarg, NULL, 0);
        break;
      case 'r':
        remove_path = optarg;
        break;
      default:
        fprintf(stderr, "usage: bench_harness [-w warmup] [-n rounds] [-s seed] [-r path] commands\n");
        return 2;
    }
  }
  if (optind != argc - 1) {
    fprintf(stderr, "usage: bench_harness [-w warmup] [-n rounds] [-s seed] [-r path] commands\n");
    return 2;
  }
  read_commands(argv[optind]);
  if (command_count == 0) {
    fprintf(stderr, "bench_harness: no commands\n");
    return 2;
  }

  int order[MAX_COMMANDS];
  for (int i = 0; i < command_count; ++i) order[i] = i;
  printf("name,round,wall_ns,user_us,sys_us,maxrss_kb,status\n");
  for (int round = -warmup; round < rounds; ++round) {
    for (int i = command_count - 1; i > 0; --i) {
      int j = (int)(rng_next() % (uint64_t)(i + 1));
      int t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    for (int i = 0; i < command_count; ++i) run_one(&commands[order[i]], round, round >= 0);
  }
  return fflush(stdout) == 0 ? 0 : 2;
}
