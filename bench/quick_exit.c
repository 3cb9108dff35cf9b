/* The service of the restart-rate benchmark (bench/status_list_vs_peers.sh): it exits at once,
   so that every supervisor restarts it as fast as it lets itself. Each exec appends one line
   with the CLOCK_MONOTONIC time to "execs" in its working directory, which every supervisor
   sets (the run directory of runit, s6 and daemontools, dir= of corvane, directory= of
   supervisord, --chdir of daemon; s6-supervise passes an argument of its own, so none is
   read): the benchmark counts the lines. */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  const int length =
      snprintf(line, sizeof line, "%lld.%09ld\n", (long long)now.tv_sec, (long)now.tv_nsec);
  const int fd = open("execs", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    /* One write of a whole line under O_APPEND: two runs never interleave within a line. */
    if (write(fd, line, (size_t)length) != length)
      return 1;
    close(fd);
  }
  return 0;
}
