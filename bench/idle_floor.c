/* The floor for the idle figures of the benchmarks: a loop making only the calls each quiet pass
   of corvane's supervisor must make, the two-second wait with the caught signals let in and a
   look at the stop file and then the reload file (lstat: the entry itself), and nothing else.
   Run it with the notify file's path; it never ends by itself. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  char stop[4096], reload[4096];
  if (argc < 2) return 2;
  snprintf(stop, sizeof stop, "%s.stop", argv[1]);
  snprintf(reload, sizeof reload, "%s.reload", argv[1]);
  sigset_t none;
  sigemptyset(&none);
  const struct timespec slice = {2, 0};
  struct stat st;
  for (;;) {
    ppoll(NULL, 0, &slice, &none);
    if (lstat(stop, &st) != 0) lstat(reload, &st);
  }
}
