# Installs the build tree as a distribution would (prefix /usr, into DESTDIR),
# checks where the files went, builds a small C program against the SDK
# libraries with nothing but pkg-config and a C++ caller of the broker as its
# page tells (in this build's library folder layout and the other one), and
# runs installed programs.
#   -DBUILD=<build folder> -DDESTDIR=<fresh folder> -DLIBDIR=<libdir> -DSANITIZE=<ON|OFF>
#   -DCALLER=<the broker's C++ caller> -DDOC=<the page that tells how to build it>
#   -DMULTIARCH=<the distribution's library folder below lib, e.g. x86_64-linux-gnu>
set(prefix /usr)
set(root ${DESTDIR}${prefix})
# Everything the test makes lies beside DESTDIR, in the test's own folder.
get_filename_component(work ${DESTDIR} DIRECTORY)
file(REMOVE_RECURSE ${DESTDIR} ${DESTDIR}-caller ${work}/script)
file(MAKE_DIRECTORY ${work}/script)
# `cmake --install` writes its list of files (install_manifest.txt) and the
# files that name the prefix (install-generated/) into the build folder, where
# a person's own install keeps them: the test runs the build's install script
# with both in its own folder instead.
file(READ ${BUILD}/cmake_install.cmake script)
set(write_manifest "file(WRITE \"${BUILD}/\${CMAKE_INSTALL_MANIFEST}\"")
string(FIND "${script}" "${write_manifest}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${BUILD}/cmake_install.cmake does not write its file list as expected; "
                      "the test would write into the build folder")
endif()
string(REPLACE "${write_manifest}" "file(WRITE \"${work}/script/\${CMAKE_INSTALL_MANIFEST}\"" script "${script}")
file(WRITE ${work}/script/cmake_install.cmake "${script}")
set(scripts ${work})
function(install_into destdir script generated)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
                          ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -DFP_GENERATED_DIR=${generated} -P ${script}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the install into ${destdir} failed: ${error}")
  endif()
endfunction()
install_into(${DESTDIR} ${work}/script/cmake_install.cmake ${work}/script/generated)

# The file list is the road to uninstalling (README): it names every file the
# install wrote, and nothing else.
file(STRINGS ${work}/script/install_manifest.txt manifest)
string(LENGTH "${DESTDIR}" cut)
set(listed)
foreach(file IN LISTS manifest)
  string(FIND "${file}" "${DESTDIR}/" at)
  if(at EQUAL 0)
    string(SUBSTRING "${file}" ${cut} -1 file)
  endif()
  list(APPEND listed "${file}")
endforeach()
file(GLOB_RECURSE written LIST_DIRECTORIES false RELATIVE ${DESTDIR} ${DESTDIR}/*)
list(TRANSFORM written PREPEND /)
list(SORT listed)
list(SORT written)
if(NOT listed STREQUAL written)
  set(unlisted ${written})
  list(REMOVE_ITEM unlisted ${listed})
  set(unwritten ${listed})
  list(REMOVE_ITEM unwritten ${written})
  message(FATAL_ERROR "install_manifest.txt and the files written differ:\n"
                      "  written, not listed: ${unlisted}\n  listed, not written: ${unwritten}")
endif()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

# Programs, public libraries with versioned names, private ones in their folder, headers.
foreach(file bin/drvsetup bin/zynsvc bin/palvexclient bin/palvexbridge bin/zynnav bin/fpreg bin/fptool
        ${LIBDIR}/libridgext.so.1 ${LIBDIR}/libridgematch.so.1 ${LIBDIR}/libsenctl.so.1 ${LIBDIR}/libswipectl.so.1
        ${LIBDIR}/libpalvexctl.so.1 ${LIBDIR}/libridgext.so
        ${LIBDIR}/fpsuite/libplatform.so.1 ${LIBDIR}/fpsuite/libosversion.so.1 ${LIBDIR}/fpsuite/libzynsimbus.so
        include/fpsuite/ridgext.h include/fpsuite/ridgematch.h include/fpsuite/palvexctl.h
        share/fpsuite/palvexbridge/palvexctl.js share/fpsuite/drvsetup/drivers/KUS40/WIN2KXP/KUSDRV.inf
        ${LIBDIR}/fpsuite/drvsetup/libsenctl.so)
  expect_file(${root}/${file})
endforeach()
# Helpers of the tests, stand-ins and the build's own tools stay in the build tree.
foreach(file ${LIBDIR}/libplatform.so ${LIBDIR}/libplatform.so.1 ${LIBDIR}/libosversion.so bin/palvexctl_scripted_client
        bin/msiexec bin/fwupdater bin/idserver bin/make_animations bin/palvexctl_make_picture
        share/fpsuite/drvsetup/lib)
  if(EXISTS ${root}/${file})
    message(FATAL_ERROR "installed where it does not belong: ${file}")
  endif()
endforeach()
# share/ holds files that serve every architecture: no program or library.
file(GLOB_RECURSE shared LIST_DIRECTORIES false ${root}/share/*)
foreach(file IN LISTS shared)
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    message(FATAL_ERROR "an ELF file under share/: ${file}")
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
# headers and platform library by the command of the broker's page, as
# written, in both library folder layouts: the one of this build, and the
# other one (lib/<multiarch> of a build configured with the prefix /usr, lib of
# any other), which the same install script gives with that folder in its
# destinations.
file(READ ${DOC} page)
string(REGEX MATCH "`(c\\+\\+ [^`]*caller\\.cpp[^`]*)`" found "${page}")
set(caller_command "${CMAKE_MATCH_1}")
if(NOT caller_command)
  message(FATAL_ERROR "${DOC} tells no command that builds caller.cpp")
endif()
string(REPLACE "\n" " " caller_command "${caller_command}")
function(build_caller destdir libdir)
  set(tree ${destdir}${prefix})
  set(dir ${destdir}-caller)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${CALLER} ${dir}/caller.cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_SYSROOT_DIR=${destdir}
                          PKG_CONFIG_LIBDIR=${tree}/${libdir}/pkgconfig PKG_CONFIG_PATH=
                          sh -c "${caller_command} ${sanitize} -o caller"
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the broker's C++ caller does not build against ${tree} (${libdir}) with "
                        "`${caller_command}`: ${error}")
  endif()
  # Its run path leads to the private folder (under DESTDIR here, as the
  # files lie there; the real prefix on the machine).
  execute_process(COMMAND readelf -d ${dir}/caller OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "R(UN)?PATH[^\n]*${prefix}/${libdir}/fpsuite")
    message(FATAL_ERROR "the caller's run path misses ${prefix}/${libdir}/fpsuite:\n${dynamic}")
  endif()
  # It starts, finds the platform library and asks for the class (not registered here).
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FPSUITE_ROOT=${dir}/root ${dir}/caller
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0 OR NOT output MATCHES "^not registered")
    message(FATAL_ERROR "the caller built against ${tree} (${libdir}) failed (${result}): ${output} ${error}")
  endif()
endfunction()
expect_file(${root}/include/fpsuite/devbroker_com.h)
build_caller(${DESTDIR} ${LIBDIR})
if(LIBDIR STREQUAL "lib")
  set(other_libdir lib/${MULTIARCH})
else()
  set(other_libdir lib)
endif()
set(other ${scripts}/other-layout)
file(REMOVE_RECURSE ${other} ${other}-caller ${scripts}/other-script)
string(REPLACE "\${CMAKE_INSTALL_PREFIX}/${LIBDIR}/" "\${CMAKE_INSTALL_PREFIX}/${other_libdir}/" other_script "${script}")
string(REPLACE "\${CMAKE_INSTALL_PREFIX}/${LIBDIR}\"" "\${CMAKE_INSTALL_PREFIX}/${other_libdir}\"" other_script
       "${other_script}")
string(REPLACE "set(FP_LIBDIR \"${LIBDIR}\")" "set(FP_LIBDIR \"${other_libdir}\")" other_script "${other_script}")
string(REPLACE "${scripts}/script/" "${scripts}/other-script/" other_script "${other_script}")
file(WRITE ${scripts}/other-script/cmake_install.cmake "${other_script}")
install_into(${other} ${scripts}/other-script/cmake_install.cmake ${scripts}/other-script/generated)
expect_file(${other}${prefix}/${other_libdir}/pkgconfig/devbroker_com.pc)
expect_file(${other}${prefix}/${other_libdir}/fpsuite/libplatform.so)
build_caller(${other} ${other_libdir})

# Installed programs find their libraries and drvsetup its package folder.
set(run ${DESTDIR}/../run)
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run})  # a settings root given to drvsetup must exist
execute_process(COMMAND ${root}/bin/drvsetup --root ${run} --unit-dir ${run}/units --rules-dir ${run}/rules
                        /device/library/noreboot/quiet
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT result EQUAL 0 OR NOT EXISTS ${run}/drive_c/Windows/System32/libsenctl.so)
  message(FATAL_ERROR "the installed drvsetup failed (${result}): ${output} ${error}")
endif()
# Installed programs keep their settings under the settings root: the test's own.
set(settings ${CMAKE_COMMAND} -E env FPSUITE_ROOT=${run})
foreach(program zynsvc palvexclient zynnav fpreg palvexbridge fptool)
  execute_process(COMMAND ${settings} ${root}/bin/${program} --version RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed ${program} does not start (${result}): ${output} ${error}")
  endif()
endforeach()
# The main job's tool, as the README runs it: a synthetic print, and its template.
execute_process(COMMAND ${settings} ${root}/bin/fptool synth ${run}/prints --fingers 1 --impressions 1 --format pgm
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(result EQUAL 0)
  execute_process(COMMAND ${settings} ${root}/bin/fptool extract ${run}/prints/1_1.pgm ${run}/1_1.tmpl
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
endif()
if(NOT result EQUAL 0 OR NOT EXISTS ${run}/1_1.tmpl)
  message(FATAL_ERROR "the installed fptool failed (${result}): ${output} ${error}")
endif()
message(STATUS "installed, linked and started: ${output}")
