// The few Linux calls whose glibc declarations the code relies on and musl 1.2.3 declares
// otherwise or not at all. Included before every source of a build against musl (see
// cmake/link_choice.cmake); a glibc build never sees it.
#ifndef CORVANE_MUSL_LIBC_COMPAT_H
#define CORVANE_MUSL_LIBC_COMPAT_H

// libstdc++'s configuration header asks for glibc's version; musl has every feature it asks
// about (pthread_self and the thread calls in libc itself, no obsolete isinf/isnan).
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 1
#endif

#ifdef __cplusplus
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

// musl's getdents64 is a macro for getdents on its struct dirent, which has the kernel's
// linux_dirent64 layout; the code reads the entries from a byte buffer.
#undef getdents64
inline ssize_t getdents64(int fd, void* buffer, size_t size) {
  return getdents(fd, static_cast<struct dirent*>(buffer), size);
}

// No wrapper before musl 1.2.4; the kernel call has been there since Linux 5.9, and the callers
// fall back when it fails with ENOSYS.
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
inline int close_range(unsigned first, unsigned last, int flags) {
  return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}
#endif

// musl's major and minor are macros, which a qualified call such as ::major(st_dev) cannot use.
#undef major
#undef minor
inline unsigned major(dev_t device) {
  return static_cast<unsigned>(((device >> 31 >> 1) & 0xfffff000) | ((device >> 8) & 0x00000fff));
}
inline unsigned minor(dev_t device) {
  return static_cast<unsigned>(((device >> 12) & 0xffffff00) | (device & 0x000000ff));
}
#endif

#endif
