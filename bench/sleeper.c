/* The service every kind of supervisor runs in the side-by-side benchmarks: it sleeps until a
   signal ends it. The supervisors exec it directly (the run scripts of runit, s6 and daemontools
   are links to it), so that the exec the benchmarks wait for is the service's own and no shell
   stands between the supervisor and it. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
