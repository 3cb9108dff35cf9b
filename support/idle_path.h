// The mark of the code that every idle pass of the supervisor runs.
#ifndef CORVANE_SUPPORT_IDLE_PATH_H
#define CORVANE_SUPPORT_IDLE_PATH_H

/// A supervisor wakes every two seconds, runs a few hundred instructions and sleeps again; by then
/// other processes have had the caches, so what a pass costs is mostly the cache lines and pages
/// it touches. Functions so marked are laid out side by side (the compiler puts them in
/// .text.hot, which the linker gathers in one place, and the musl link puts the C library's
/// part of the pass next to them: cmake/musl/idle_path.ld), so that a pass touches a page or two
/// of code, not a dozen. Mark only what a quiet pass runs.
#define LINTARA_IDLE_PATH __attribute__((hot))

#endif
