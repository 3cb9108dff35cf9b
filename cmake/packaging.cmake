# The Debian package of this tree: `cpack -G DEB` in the build directory gives
# corvane_<version>_amd64.deb from the x86-64 tree and corvane_<version>_i386.deb from the 32-bit
# tree. scripts/build-packages.sh builds both and checks them with lintian.

# Debian ships manual pages and changelogs compressed, with no name or time stamp inside.
find_program(CORVANE_GZIP gzip REQUIRED)
set(CORVANE_MANPAGE_GZ ${CMAKE_BINARY_DIR}/package/corvane.8.gz)
set(CORVANE_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/package/changelog.gz)
foreach(pair "doc/corvane.8|${CORVANE_MANPAGE_GZ}" "packaging/changelog|${CORVANE_CHANGELOG_GZ}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
    COMMAND ${CORVANE_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
endforeach()
add_custom_target(corvane_package_files ALL DEPENDS ${CORVANE_MANPAGE_GZ} ${CORVANE_CHANGELOG_GZ})

# Hardened like Debian's own builds: full RELRO (cmake/link_choice.cmake), and checked string and
# memory calls where the build optimises (the checks need it; sanitizer builds have their own;
# musl has none). Not in the 32-bit build: there glibc 2.36's checked ppoll() calls the
# 32-bit-time ppoll with the 64-bit timespec that _TIME_BITS=64 gives, so every timed wait of
# the supervisor returns at once.
if(CORVANE_WORD_SIZE STREQUAL "64" AND NOT CORVANE_SANITIZE
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  target_compile_definitions(corvane_core PRIVATE _FORTIFY_SOURCE=2)
  target_compile_definitions(${CORVANE_PROGRAM} PRIVATE _FORTIFY_SOURCE=2)
endif()

# The program is installed by file name (it is renamed on the way), which `--strip` does not
# reach; strip it the way Debian's own tools do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/corvane\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"cannot strip the program\")
    endif()
  endif()")
install(FILES ${CORVANE_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES data/completion/corvane DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The overrides every build needs, and those of a program that links its C library in.
set(CORVANE_LINTIAN_OVERRIDES ${CMAKE_BINARY_DIR}/package/lintian-overrides)
file(READ ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides overrides)
if(CORVANE_PROGRAM_LIBC MATCHES "static-pie$")
  file(READ ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.static-pie link_overrides)
elseif(CORVANE_PROGRAM_STATIC)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.static link_overrides)
else()
  set(link_overrides "")
endif()
file(CONFIGURE OUTPUT ${CORVANE_LINTIAN_OVERRIDES} CONTENT "${overrides}${link_overrides}"
     @ONLY)
install(FILES ${CORVANE_LINTIAN_OVERRIDES} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME corvane)
install(FILES packaging/copyright ${CORVANE_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)

if(CORVANE_WORD_SIZE STREQUAL "32")
  set(CORVANE_DEB_ARCHITECTURE i386)
else()
  set(CORVANE_DEB_ARCHITECTURE amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "corvane maintainers <maintainers@users.noreply.c-seed-83ec0952.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn any executable into a supervised system service")
# Extended description lines stay within 79 columns, as lintian asks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "corvane makes a system service (a daemon) of any program, without a
hand-written unit file or init script. 'corvane install' records the service
under /var/lib/corvane, writes a systemd unit (or an LSB init script where
systemd is absent) and registers it with the init system; start, stop,
restart, reload, status and uninstall manage it afterwards, and custom
actions such as a configuration test can be added.
.
The supervisor started for each service runs the program as a child
(optionally as another user and group), writes a PID file, restarts the
program whenever it ends and asks it to stop or reload through two notify
files, terminating it if it does not react within a configured time.
Management events go to an optional log file.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVANE_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# dpkg-shlibdeps would credit the 32-bit program's libc to libc6-i386, the amd64 package that
# carries /lib32; the dependency is read from the program itself instead, when cpack runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CORVANE_PACKAGED_PROGRAM ${CMAKE_BINARY_DIR}/${CORVANE_PROGRAM})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package_depends.cmake.in
               ${CMAKE_BINARY_DIR}/package/package_depends.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/package_depends.cmake)
# A static program names the C library it embeds, by its source package and exact version.
if(CORVANE_PROGRAM_STATIC)
  if(CORVANE_PROGRAM_MUSL)
    set(CORVANE_BUILT_USING "musl (= ${CORVANE_MUSL_VERSION})")
  else()
    if(CORVANE_WORD_SIZE STREQUAL "32")
      set(libc_dev libc6-dev-i386)
    else()
      set(libc_dev libc6-dev)
    endif()
    execute_process(COMMAND dpkg-query -W -f=\${source:Version} ${libc_dev}
                    OUTPUT_VARIABLE glibc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(CORVANE_BUILT_USING "glibc (= ${glibc_version})")
  endif()
  if(CORVANE_BUILT_USING MATCHES "\\(= \\)")
    message(FATAL_ERROR "cannot tell the version of the C library linked in")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package_built_using.cmake.in
                 ${CMAKE_BINARY_DIR}/package/package_built_using.cmake @ONLY)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/package/package_built_using.cmake)
endif()
include(CPack)

# The package test: builds this tree's package with cpack, checks it with lintian and installs it
# into a sandbox with dpkg. It runs from ctest once the tree is built (label package). A sanitizer
# build needs its runtime libraries and is not packaged.
if(CORVANE_BUILD_TESTS AND NOT CORVANE_SANITIZE)
  include(GoogleTest)
  file(GLOB CORVANE_PACKAGE_TEST_SOURCES CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/package/*.cpp)
  add_executable(corvane_package_tests ${CORVANE_PACKAGE_TEST_SOURCES}
                 ${PROJECT_SOURCE_DIR}/tests/integration/harness.cpp)
  target_link_libraries(corvane_package_tests PRIVATE GTest::gtest_main)
  target_include_directories(corvane_package_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(corvane_package_tests PRIVATE
    CORVANE_TEST_PROGRAM="$<TARGET_FILE:${CORVANE_PROGRAM}>"
    CORVANE_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CORVANE_TEST_FIXTURE_DIR="${CMAKE_BINARY_DIR}/fixtures"
    CORVANE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_TEST_WORD_SIZE=${CORVANE_WORD_SIZE}
    CORVANE_TEST_VERSION="${PROJECT_VERSION}"
    CORVANE_TEST_LIBC="${CORVANE_PROGRAM_LIBC}"
    CORVANE_TEST_CPACK="${CMAKE_CPACK_COMMAND}")
  add_dependencies(corvane_package_tests ${CORVANE_PROGRAM} corvane_package_files
                   fixture_sandbox_init)
  gtest_discover_tests(corvane_package_tests
    PROPERTIES LABELS package
    DISCOVERY_TIMEOUT 60)
endif()
