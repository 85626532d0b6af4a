# Tests of the install as a system logger: the Debian package, the build
# for use without GoogleTest, and the daemon under the limits of its
# systemd unit. Both run the plain build
# only, not the sanitizer one (the package is built from the sources in a
# tree of its own; a sanitizer runtime makes system calls that the unit's
# filter rightly refuses).
if(JOTTER_SANITIZE)
  return()
endif()

add_test(NAME package COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/package_test.sh)
set_tests_properties(package PROPERTIES SKIP_REGULAR_EXPRESSION "^skip: .*no package test")

add_test(NAME build_without_gtest COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/nogtest_test.sh)
set_tests_properties(build_without_gtest PROPERTIES
  SKIP_REGULAR_EXPRESSION "^skip: .*no build without GoogleTest")

# The seccomp helper needs libseccomp (libseccomp-dev); without it the
# sandbox test runs the daemon without the system-call filter and says so.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(SECCOMP QUIET IMPORTED_TARGET libseccomp)
endif()
set(filter "")
if(SECCOMP_FOUND)
  add_executable(syscall_filter ${CMAKE_SOURCE_DIR}/packaging/syscall_filter.cpp)
  target_link_libraries(syscall_filter PRIVATE PkgConfig::SECCOMP)
  set(filter $<TARGET_FILE:syscall_filter>)
endif()
add_test(NAME unit_sandbox
  COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/sandbox_test.sh ${CMAKE_BINARY_DIR} ${filter})
set_tests_properties(unit_sandbox PROPERTIES SKIP_REGULAR_EXPRESSION "^skip: .*no sandbox test")

# A booted Debian host (systemd in a container) with the package installed;
# its root is made once by debootstrap and kept in the build tree.
add_test(NAME booted_host COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/booted_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(booted_host PROPERTIES TIMEOUT 900
  SKIP_REGULAR_EXPRESSION "^skip: .*no booted host test")
