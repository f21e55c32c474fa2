# Runs inside `cmake --install` (Install.cmake sets the FP_* variables): writes
# the files whose text names the install prefix and installs them, so that
# DESTDIR and install_manifest.txt treat them like every other file.

# A folder setting: absolute as given, relative under the prefix.
function(fp_under_prefix out value)
  if(IS_ABSOLUTE "${value}")
    set(${out} "${value}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${value}" PARENT_SCOPE)
  endif()
endfunction()

# systemd's and udev's own folders serve a distribution install (prefix /usr);
# any other prefix keeps them under itself (systemd and udev look in
# /usr/local/lib/... too; an /opt prefix needs links, see README).
function(fp_system_folder out setting distro fallback)
  if(NOT "${setting}" STREQUAL "")
    fp_under_prefix(folder "${setting}")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT "${distro}" STREQUAL "")
    set(folder "${distro}")
  else()
    set(folder "${CMAKE_INSTALL_PREFIX}/${fallback}")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

fp_under_prefix(fp_bindir "${FP_BINDIR}")
fp_under_prefix(fp_libdir "${FP_LIBDIR}")
fp_under_prefix(fp_includedir "${FP_INCLUDEDIR}")
file(MAKE_DIRECTORY "${FP_GENERATED_DIR}")

# pkg-config files with the real prefix and folders. The libraries find their
# private companions through their own run path: no run path for the caller.
# The broker's C++ interface is the exception: its caller links the private
# platform library itself, so the private folder goes on the caller's run path.
foreach(name IN LISTS FP_PKGCONFIG_NAMES)
  set(pc "${FP_GENERATED_DIR}/${name}.pc")
  set(folders "libdir=${fp_libdir}\n")
  set(libs "-L\${libdir} -l${name}")
  if(name STREQUAL "devbroker_com")
    string(APPEND folders "privatelibdir=\${libdir}/fpsuite\n")
    set(libs "-L\${privatelibdir} -lplatform -Wl,-rpath,\${privatelibdir}")
  endif()
  file(WRITE "${pc}" "prefix=${CMAKE_INSTALL_PREFIX}
${folders}includedir=${fp_includedir}

Name: ${name}
Description: ${FP_PKGCONFIG_${name}}
Version: ${FP_VERSION}
Libs: ${libs}
Cflags: -I\${includedir}
")
  file(INSTALL DESTINATION "${fp_libdir}/pkgconfig" TYPE FILE FILES "${pc}")
endforeach()

# The service's unit, starting the installed program.
if(FP_UNIT_TEMPLATE)
  fp_system_folder(unitdir "${FP_SYSTEMD_UNITDIR}" "${FP_DISTRO_UNITDIR}" "lib/systemd/system")
  file(READ "${FP_UNIT_TEMPLATE}" unit)
  # The program's path only; arguments after it stay.
  string(REGEX REPLACE "ExecStart=[^ \n]*" "ExecStart=${fp_bindir}/zynsvc" unit "${unit}")
  file(WRITE "${FP_GENERATED_DIR}/zynsvc.service" "${unit}")
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${FP_GENERATED_DIR}/zynsvc.service")
endif()

fp_system_folder(rulesdir "${FP_UDEV_RULESDIR}" "${FP_DISTRO_UDEVDIR}" "lib/udev/rules.d")
file(INSTALL DESTINATION "${rulesdir}" TYPE FILE FILES "${FP_RULES_FILE}")
