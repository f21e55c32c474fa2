# `cmake --install`: every deliverable that exists in this build, its public
# headers, the programs, the service's systemd unit, the sensors' udev rules
# and pkg-config files for the SDK libraries, in the usual places under the
# install prefix. Deliverables not built yet are skipped.
include(GNUInstallDirs)

set(FP_INSTALL_LIBRARIES ridgext ridgematch senctl swipectl palvexctl devbroker usbscanplug dpscanplug
    bspscanplug zynusb mxi hollissdk)
set(FP_INSTALL_PROGRAMS palvexclient zynsvc drvsetup)
# Our own libraries the deliverables load at run time.
set(FP_INSTALL_RUNTIME platform osversion)
# SDK libraries a program outside this tree builds against: name, header folders, description.
set(FP_PKGCONFIG_ridgext "algo/include;sensorctl/include" "Minutiae extraction of grey fingerprint images")
set(FP_PKGCONFIG_ridgematch "algo/include" "Minutiae template matching")
set(FP_PKGCONFIG_mxi "capdev/include" "Capacitive fingerprint sensor device interface")
set(FP_PKGCONFIG_hollissdk "multisdk/include" "Multi-sensor fingerprint SDK")

set(FP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fpsuite)

# Installed targets are built with their install RPATH ($ORIGIN, $ORIGIN/../lib),
# which serves the build tree's layout too. Otherwise the build RPATH would be
# padded for rewriting at install time, and an empty padding entry makes the
# loader search the current directory.
foreach(target IN LISTS FP_INSTALL_LIBRARIES FP_INSTALL_RUNTIME FP_INSTALL_PROGRAMS)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  endif()
endforeach()

foreach(target IN LISTS FP_INSTALL_LIBRARIES FP_INSTALL_RUNTIME)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
foreach(target IN LISTS FP_INSTALL_PROGRAMS)
  if(TARGET ${target})
    # Programs find their libraries in ../lib (their install RPATH), so the libraries stay in lib/.
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Public headers of the deliverables' modules.
foreach(folder algo/include sensorctl/include broker/include capdev/include multisdk/include)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folder})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${FP_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

# pkg-config files, relocatable: the prefix is found from the file's own folder.
foreach(name ridgext ridgematch mxi hollissdk)
  if(NOT TARGET ${name})
    continue()
  endif()
  list(GET FP_PKGCONFIG_${name} -1 description)
  set(pc ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc)
  file(CONFIGURE OUTPUT ${pc} CONTENT
"prefix=\${pcfiledir}/../..
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${FP_INSTALL_INCLUDEDIR}

Name: ${name}
Description: ${description}
Version: 1.0
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -l${name}
Cflags: -I\${includedir}
" @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The service's unit, starting the installed program.
if(TARGET zynsvc)
  file(READ ${PROJECT_SOURCE_DIR}/swipesvc/zynsvc.service unit)
  string(REGEX REPLACE "ExecStart=[^\n]*" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/zynsvc" unit "${unit}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/systemd/zynsvc.service CONTENT "${unit}" @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/zynsvc.service DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/installer/60-fpsuite-sensors.rules DESTINATION ${CMAKE_INSTALL_LIBDIR}/udev/rules.d)
