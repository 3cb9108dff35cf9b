# How the program links its C library. A supervisor stays resident for the life of its service,
# one per service, so what decides is the memory each one keeps, how fast the short-lived control
# actions start, and whether user and group lookups see every account source the machine has.
# bench/link_candidates.sh measures every choice below side by side with runit and s6 in one run;
# doc/resident-memory.md has the figures and the reasoning.
#
#   musl-static-pie  (the default) static against musl, position-independent. No dynamic loader,
#                    no shared library to map, and a libc small enough that a supervisor keeps a
#                    few dozen pages; ASLR as for any other program. musl reads /etc/passwd and
#                    /etc/group only, so every user and group lookup goes through getent in a
#                    short-lived child (app/accounts.cpp), which sees every NSS source.
#   musl-static      the same at a fixed address.
#   glibc            glibc shared, the C++ runtime static: the build the sanitizers need.
#   glibc-lazy       glibc shared, symbols bound on first call instead of all at start-up.
#   glibc-static-pie glibc linked in, position-independent.
#   glibc-static     glibc linked in at a fixed address.
#
# musl has no C++ runtime in Debian. The program needs none: it is built without exceptions and
# type information, with its own operator new and delete (app/main.cpp) and only header parts of
# the C++ library, so it links with the C driver against libc and libgcc alone. The test binaries
# use GoogleTest, which needs libstdc++ and glibc: they link corvane_core, the same sources built
# against glibc, and the integration tests run the musl program itself.
set(CORVANE_LIBC "musl-static-pie" CACHE STRING "How the program links its C library")
set_property(CACHE CORVANE_LIBC PROPERTY STRINGS musl-static-pie musl-static glibc glibc-lazy
                                                 glibc-static-pie glibc-static)
set(CORVANE_LINK_CHOICES musl-static-pie musl-static glibc glibc-lazy glibc-static-pie
                         glibc-static)
if(NOT CORVANE_LIBC IN_LIST CORVANE_LINK_CHOICES)
  message(FATAL_ERROR "CORVANE_LIBC must be one of: ${CORVANE_LINK_CHOICES}")
endif()
# The sanitizer runtimes are shared libraries built for glibc.
if(CORVANE_SANITIZE OR CORVANE_FUZZ)
  set(CORVANE_PROGRAM_LIBC glibc)
else()
  set(CORVANE_PROGRAM_LIBC ${CORVANE_LIBC})
endif()

if(CORVANE_PROGRAM_LIBC MATCHES "^musl")
  set(CORVANE_PROGRAM_MUSL ON)
else()
  set(CORVANE_PROGRAM_MUSL OFF)
endif()
if(CORVANE_PROGRAM_LIBC MATCHES "static")
  set(CORVANE_PROGRAM_STATIC ON)
else()
  set(CORVANE_PROGRAM_STATIC OFF)
endif()

if(CORVANE_WORD_SIZE STREQUAL "32")
  set(CORVANE_MUSL_TRIPLE i386-linux-musl)
  set(CORVANE_TARGET_FLAG -m32)
else()
  set(CORVANE_MUSL_TRIPLE x86_64-linux-musl)
  set(CORVANE_TARGET_FLAG -m64)
endif()

# A file of the compiler's own (start files, libgcc) for this word size.
function(corvane_compiler_file variable name)
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${CORVANE_TARGET_FLAG} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} has no ${name} for ${CORVANE_TARGET_FLAG}")
  endif()
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()

if(CORVANE_PROGRAM_MUSL)
  # Debian's musl-dev, installed (amd64) or unpacked under build/deps by scripts/install-deps.sh
  # (i386, which cannot be installed beside g++-multilib).
  set(CORVANE_MUSL_ROOT "" CACHE PATH "Where musl-dev for this word size is (its usr/ parent)")
  if(NOT CORVANE_MUSL_ROOT)
    foreach(root / ${PROJECT_SOURCE_DIR}/build/deps/${CORVANE_MUSL_TRIPLE})
      if(EXISTS ${root}/usr/lib/${CORVANE_MUSL_TRIPLE}/libc.a)
        set(CORVANE_MUSL_ROOT ${root} CACHE PATH "" FORCE)
        break()
      endif()
    endforeach()
  endif()
  set(CORVANE_MUSL_INCLUDE ${CORVANE_MUSL_ROOT}/usr/include/${CORVANE_MUSL_TRIPLE})
  set(CORVANE_MUSL_LIB ${CORVANE_MUSL_ROOT}/usr/lib/${CORVANE_MUSL_TRIPLE})
  if(NOT CORVANE_MUSL_ROOT OR NOT EXISTS ${CORVANE_MUSL_LIB}/libc.a
     OR NOT EXISTS ${CORVANE_MUSL_INCLUDE}/stdio.h)
    message(FATAL_ERROR "CORVANE_LIBC=${CORVANE_LIBC} needs musl for ${CORVANE_MUSL_TRIPLE}: "
                        "run scripts/install-deps.sh")
  endif()
  # The package names the musl it embeds (Built-Using).
  if(EXISTS ${CORVANE_MUSL_ROOT}/version)
    file(STRINGS ${CORVANE_MUSL_ROOT}/version CORVANE_MUSL_VERSION LIMIT_COUNT 1)
  else()
    execute_process(COMMAND dpkg-query -W -f=\${Version} musl-dev
                    OUTPUT_VARIABLE CORVANE_MUSL_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  # The C++ library's own header directories, without the C library's: musl's take their place.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${CORVANE_TARGET_FLAG} -xc++ -E -v /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE status)
  string(REGEX REPLACE ".*#include <\\.\\.\\.> search starts here:\n(.*)End of search list.*"
                       "\\1" search "${search}")
  string(REGEX MATCHALL "[^ \n]+" search "${search}")
  set(CORVANE_MUSL_CXX_INCLUDES)
  foreach(dir IN LISTS search)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND CORVANE_MUSL_CXX_INCLUDES ${dir})
    endif()
  endforeach()
  if(NOT status EQUAL 0 OR NOT CORVANE_MUSL_CXX_INCLUDES)
    message(FATAL_ERROR "cannot find the C++ library's headers of ${CMAKE_CXX_COMPILER}")
  endif()
  corvane_compiler_file(CORVANE_COMPILER_INCLUDE include)
  # Options are de-duplicated: each pair stays one.
  set(CORVANE_PROGRAM_COMPILE_OPTIONS -nostdinc
      "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/musl/libc_compat.h")
  foreach(dir IN LISTS CORVANE_MUSL_CXX_INCLUDES CORVANE_COMPILER_INCLUDE CORVANE_MUSL_INCLUDE)
    list(APPEND CORVANE_PROGRAM_COMPILE_OPTIONS "SHELL:-isystem ${dir}")
  endforeach()
elseif(CORVANE_PROGRAM_STATIC)
  # glibc's static getpwnam still loads the NSS modules at run time, and they must be of the
  # same glibc version as the one linked in: the lookups go through getent here too.
  set(CORVANE_PROGRAM_COMPILE_OPTIONS)
else()
  set(CORVANE_PROGRAM_COMPILE_OPTIONS)
endif()

# Links target as the choice says. Its sources (app/main.cpp) are compiled with the program's
# options; the rest of the code comes from corvane_core, or for musl from an object library of
# the same sources built against musl.
function(corvane_link_program target)
  target_compile_options(${target} PRIVATE ${CORVANE_PROGRAM_COMPILE_OPTIONS})
  if(CORVANE_PROGRAM_MUSL)
    # musl makes no RELRO segment read-only in a static program: the program does it itself.
    add_library(corvane_program_core OBJECT ${CORVANE_CORE_SOURCES}
                                            ${PROJECT_SOURCE_DIR}/cmake/musl/static_relro.cpp)
    target_include_directories(corvane_program_core PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(corvane_program_core PRIVATE ${CORVANE_PROGRAM_CODE_OPTIONS}
                                                        ${CORVANE_PROGRAM_COMPILE_OPTIONS})
    target_compile_definitions(corvane_program_core PUBLIC CORVANE_VERSION="${PROJECT_VERSION}")
    target_link_libraries(${target} PRIVATE corvane_program_core)
    # The C driver and no default files at all: no libstdc++, no glibc start files. The start
    # files come first and the closing ones last, around the objects and the libraries.
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    corvane_compiler_file(libgcc libgcc.a)
    if(CORVANE_PROGRAM_LIBC STREQUAL "musl-static-pie")
      corvane_compiler_file(begin crtbeginS.o)
      corvane_compiler_file(end crtendS.o)
      set(start ${CORVANE_MUSL_LIB}/rcrt1.o)
      set(mode -static-pie)
    else()
      corvane_compiler_file(begin crtbeginT.o)
      corvane_compiler_file(end crtend.o)
      set(start ${CORVANE_MUSL_LIB}/crt1.o)
      set(mode -static -no-pie)
    endif()
    target_link_options(${target} PRIVATE ${mode} -nostdlib ${start} ${CORVANE_MUSL_LIB}/crti.o
                        ${begin})
    # The idle pass's code, musl's part of it included, side by side.
    target_link_options(${target} PRIVATE
                        "-Wl,-T,${PROJECT_SOURCE_DIR}/cmake/musl/idle_path.ld")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/cmake/musl/idle_path.ld)
    target_link_libraries(${target} PRIVATE ${CORVANE_MUSL_LIB}/libc.a ${libgcc} ${end}
                          ${CORVANE_MUSL_LIB}/crtn.o)
  else()
    target_link_libraries(${target} PRIVATE corvane_core)
    # -static-libstdc++ is left out of a static link: it ends with -Bdynamic, which would
    # turn the C library that follows it into libc.so.
    if(CORVANE_PROGRAM_LIBC STREQUAL "glibc-static-pie")
      target_link_options(${target} PRIVATE -static-pie)
    elseif(CORVANE_PROGRAM_LIBC STREQUAL "glibc-static")
      target_link_options(${target} PRIVATE -static -no-pie)
    elseif(NOT CORVANE_SANITIZE)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
  endif()
  if(NOT CORVANE_SANITIZE)
    # Unused functions of the support library are dropped from the program, and its relative
    # relocations are packed where the linker and the loader can: glibc's from 2.36, musl's only
    # from 1.2.4. A static glibc program cannot: the packed form makes the linker mark the
    # program as needing libc.so.6 (its GLIBC_ABI_DT_RELR version).
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -Wl,-z,pack-relative-relocs CORVANE_LINKER_PACKS_RELOCATIONS)
    if(CORVANE_LINKER_PACKS_RELOCATIONS AND NOT CORVANE_PROGRAM_STATIC)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
  # Full RELRO as in Debian's own builds; a dynamic program binds every symbol at start-up,
  # unless lazy binding is the choice being measured.
  if(CORVANE_PROGRAM_LIBC STREQUAL "glibc-lazy")
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,lazy)
  else()
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  endif()
endfunction()
