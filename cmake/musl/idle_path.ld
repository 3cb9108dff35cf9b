/* Lays the supervisor's idle pass out in one place: its own functions (marked hot, see
   support/idle_path.h) and the C library functions it calls, which would otherwise lie
   wherever the archive's members fall, each on a page of its own. Added to the linker's
   default script, not in its place. The names cover both word sizes. */
SECTIONS
{
  .text.idle :
  {
    *(.text.hot .text.hot.*)
    *(.text.syscall .text.fstatat .text.__fstatat_time64)
    *(.text.__syscall_ret .text.__errno_location)
    /* 32-bit x86 only: the program counter thunks, and libgcc's 64-bit division. */
    *(.text.__x86.get_pc_thunk.*)
    *libgcc.a:_udivmoddi4.o(.text)
  }
}
INSERT BEFORE .text;
