# Installs the build into a fresh prefix and builds a small C program against
# the SDK libraries found through pkg-config, then runs it.
#   -DBUILD=<build folder> -DPREFIX=<fresh prefix> -DSANITIZE=<ON|OFF>
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${error}")
endif()
include(GNUInstallDirs)
foreach(file ${CMAKE_INSTALL_BINDIR}/drvsetup ${CMAKE_INSTALL_BINDIR}/zynsvc
        ${CMAKE_INSTALL_LIBDIR}/libridgext.so ${CMAKE_INSTALL_LIBDIR}/libridgematch.so
        ${CMAKE_INSTALL_LIBDIR}/libsenctl.so ${CMAKE_INSTALL_LIBDIR}/libswipectl.so
        ${CMAKE_INSTALL_LIBDIR}/systemd/system/zynsvc.service
        ${CMAKE_INSTALL_LIBDIR}/udev/rules.d/60-fpsuite-sensors.rules
        ${CMAKE_INSTALL_INCLUDEDIR}/fpsuite/ridgext.h ${CMAKE_INSTALL_INCLUDEDIR}/fpsuite/ridgematch.h
        ${CMAKE_INSTALL_LIBDIR}/pkgconfig/ridgext.pc ${CMAKE_INSTALL_LIBDIR}/pkgconfig/ridgematch.pc)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/${CMAKE_INSTALL_LIBDIR}/systemd/system/zynsvc.service exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${PREFIX}/${CMAKE_INSTALL_BINDIR}/zynsvc" AND NOT exec MATCHES "/zynsvc$")
  message(FATAL_ERROR "the unit starts ${exec}")
endif()

# Only the fresh prefix's pkg-config files, none of the machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
execute_process(COMMAND pkg-config --cflags --libs ridgext ridgematch
                RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find ridgext and ridgematch: ${error}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(work ${PREFIX}/../probe)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/probe.c [=[
#include <stdio.h>
#include <ridgext.h>
#include <ridgematch.h>

int main(void) {
  /* Both libraries resolve and answer; a comparison without templates scores nothing. */
  int (*extract)(const SensorImage*, uint8_t*, int) = ridgextGetMinutiae;
  printf("%d %d\n", extract != 0, ridgematchGetScoreAfter());
  return 0;
}
]=])
set(sanitize)
if(SANITIZE)
  set(sanitize -fsanitize=address,undefined)
endif()
execute_process(COMMAND cc ${sanitize} -o ${work}/probe ${work}/probe.c ${flags}
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe does not build against the installed libraries: ${error}")
endif()
execute_process(COMMAND ${work}/probe RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT result EQUAL 0 OR NOT output MATCHES "^1 ")
  message(FATAL_ERROR "the probe failed (${result}): ${output} ${error}")
endif()
message(STATUS "installed and linked: ${output}")
