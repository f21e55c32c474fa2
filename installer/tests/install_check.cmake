# Installs the build tree as a distribution would (prefix /usr, into DESTDIR),
# checks where the files went, builds a small C program against the SDK
# libraries with nothing but pkg-config and a C++ caller of the broker against
# the installed headers, and runs installed programs.
#   -DBUILD=<build folder> -DDESTDIR=<fresh folder> -DLIBDIR=<libdir> -DSANITIZE=<ON|OFF>
#   -DCALLER=<the broker's C++ caller>
set(prefix /usr)
set(root ${DESTDIR}${prefix})
file(REMOVE_RECURSE ${DESTDIR})
# The build folder's install_manifest.txt lists what a person installed (the
# road to uninstalling it): this install's list must not replace it.
set(manifest ${BUILD}/install_manifest.txt)
set(kept ${DESTDIR}.manifest)
file(REMOVE ${kept})
if(EXISTS ${manifest})
  file(COPY_FILE ${manifest} ${kept})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DESTDIR} ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
if(EXISTS ${kept})
  file(RENAME ${kept} ${manifest})
else()
  file(REMOVE ${manifest})
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${error}")
endif()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

# Programs, public libraries with versioned names, private ones in their folder, headers.
foreach(file bin/drvsetup bin/zynsvc bin/palvexclient bin/palvexbridge bin/zynnav bin/fpreg
        ${LIBDIR}/libridgext.so.1 ${LIBDIR}/libridgematch.so.1 ${LIBDIR}/libsenctl.so.1 ${LIBDIR}/libswipectl.so.1
        ${LIBDIR}/libpalvexctl.so.1 ${LIBDIR}/libridgext.so
        ${LIBDIR}/fpsuite/libplatform.so.1 ${LIBDIR}/fpsuite/libosversion.so.1 ${LIBDIR}/fpsuite/libzynsimbus.so
        include/fpsuite/ridgext.h include/fpsuite/ridgematch.h include/fpsuite/palvexctl.h
        share/fpsuite/palvexbridge/palvexctl.js share/fpsuite/drvsetup/drivers/KUS40/WIN2KXP/KUSDRV.inf
        share/fpsuite/drvsetup/lib/libsenctl.so)
  expect_file(${root}/${file})
endforeach()
foreach(file ${LIBDIR}/libplatform.so ${LIBDIR}/libplatform.so.1 ${LIBDIR}/libosversion.so bin/palvexctl_scripted_client
        bin/msiexec bin/fwupdater)
  if(EXISTS ${root}/${file})
    message(FATAL_ERROR "installed where it does not belong: ${file}")
  endif()
endforeach()
execute_process(COMMAND readelf -d ${root}/${LIBDIR}/libridgext.so.1 OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libridgext\\.so\\.1\\]")
  message(FATAL_ERROR "libridgext's SONAME is not versioned:\n${dynamic}")
endif()

# The unit and the rules where systemd and udev look.
execute_process(COMMAND pkg-config --variable=systemdsystemunitdir systemd OUTPUT_VARIABLE unitdir
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND pkg-config --variable=udevdir udev OUTPUT_VARIABLE udevdir
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT unitdir)
  set(unitdir ${prefix}/lib/systemd/system)
endif()
if(udevdir)
  set(rulesdir ${udevdir}/rules.d)
else()
  set(rulesdir ${prefix}/lib/udev/rules.d)
endif()
expect_file(${DESTDIR}${unitdir}/zynsvc.service)
expect_file(${DESTDIR}${rulesdir}/59-fpsuite-sensors.rules)
file(STRINGS ${DESTDIR}${unitdir}/zynsvc.service exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=${prefix}/bin/zynsvc( |$)")
  message(FATAL_ERROR "the unit starts ${exec}, not ${prefix}/bin/zynsvc")
endif()
string(REGEX REPLACE "^ExecStart=([^ ]*).*" "\\1" program "${exec}")
expect_file(${DESTDIR}${program})

# pkg-config files name the real prefix and add no run path.
file(READ ${root}/${LIBDIR}/pkgconfig/ridgext.pc pc)
if(NOT pc MATCHES "prefix=${prefix}\n" OR pc MATCHES "rpath" OR pc MATCHES "pcfiledir")
  message(FATAL_ERROR "ridgext.pc:\n${pc}")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${DESTDIR})
set(ENV{PKG_CONFIG_LIBDIR} ${root}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
execute_process(COMMAND pkg-config --cflags --libs ridgext ridgematch mxi hollissdk palvexctl
                RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find the SDK libraries: ${error}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(work ${DESTDIR}/../probe)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/probe.c [=[
#include <stdio.h>
#include <ridgext.h>
#include <ridgematch.h>
#include <palvexctl.h>

int main(void) {
  /* The libraries resolve and answer; a comparison without templates scores nothing. */
  int (*extract)(const SensorImage*, uint8_t*, int) = ridgextGetMinutiae;
  printf("%d %d %d\n", extract != 0, ridgematchGetScoreAfter(), palvexctl_create != 0);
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
# The public folder is where the loader looks on the real system; the private
# folder is found through the libraries' own run path.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${LIBDIR} ${work}/probe
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT result EQUAL 0 OR NOT output MATCHES "^1 0 1")
  message(FATAL_ERROR "the probe failed (${result}): ${output} ${error}")
endif()

# A C++ caller of the broker's COM-style interface builds with the installed
# headers alone and links the installed platform library.
expect_file(${root}/include/fpsuite/devbroker_com.h)
execute_process(COMMAND c++ -std=c++20 ${sanitize} -o ${work}/broker_caller ${CALLER} -I${root}/include/fpsuite
                        -L${root}/${LIBDIR}/fpsuite -lplatform
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the broker's C++ caller does not build against the installed files: ${error}")
endif()

# Installed programs find their libraries and drvsetup its package folder.
set(run ${DESTDIR}/../run)
file(REMOVE_RECURSE ${run})
execute_process(COMMAND ${root}/bin/drvsetup --root ${run} --unit-dir ${run}/units --rules-dir ${run}/rules
                        /device/library/noreboot/quiet
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT result EQUAL 0 OR NOT EXISTS ${run}/drive_c/Windows/System32/libsenctl.so)
  message(FATAL_ERROR "the installed drvsetup failed (${result}): ${output} ${error}")
endif()
foreach(program zynsvc palvexclient zynnav fpreg palvexbridge)
  execute_process(COMMAND ${root}/bin/${program} --version RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed ${program} does not start (${result}): ${output} ${error}")
  endif()
endforeach()
message(STATUS "installed, linked and started: ${output}")
