# `cmake --install`: every deliverable that exists in this build, its public
# headers, the programs, the service's systemd unit, the sensors' udev rules,
# pkg-config files for the SDK libraries and drvsetup's package folder.
# Deliverables not built yet are skipped.
#
#   <prefix>/bin                       the programs
#   <prefix>/<libdir>                  the public libraries (versioned SONAMEs)
#   <prefix>/<libdir>/fpsuite          the suite's private libraries
#   <prefix>/<libdir>/fpsuite/drvsetup the SDK libraries drvsetup copies
#   <prefix>/<libdir>/pkgconfig        pkg-config files naming the real prefix and library folder
#   <prefix>/include/fpsuite           the public C headers
#   <prefix>/share/fpsuite/drvsetup    drvsetup's package folder
#   systemd's unit folder, udev's rules folder (FP_SYSTEMD_UNITDIR, FP_UDEV_RULESDIR)
#
# Paths that depend on the prefix (the unit's ExecStart, the pkg-config files)
# are written at install time, so `cmake --install --prefix P` gets P.
include(GNUInstallDirs)

# Deliverable libraries programs outside the suite link or load.
set(FP_INSTALL_LIBRARIES ridgext ridgematch senctl swipectl palvexctl devbroker usbscanplug dpscanplug
    bspscanplug zynusb mxi hollissdk)
# The suite's own libraries the deliverables need at run time, the broker's
# desktop view plug-in and the simulated sensor bus `zynsvc --simulate-bus`
# loads by name.
set(FP_INSTALL_PRIVATE platform osversion zynsimbus devbrokerview)
# idserver (a stand-in), capdev_evaluate (the capacitive library's table over
# the clone's sample prints) and the build's own tools stay in the build tree.
set(FP_INSTALL_PROGRAMS palvexclient zynsvc drvsetup palvexbridge zynnav fpreg fptool)
set(FP_SOVERSION 1)
# SDK libraries a program outside this tree builds against: name, description.
set(FP_PKGCONFIG_ridgext "Minutiae extraction of grey fingerprint images")
set(FP_PKGCONFIG_ridgematch "Minutiae template matching")
set(FP_PKGCONFIG_mxi "Capacitive fingerprint sensor device interface")
set(FP_PKGCONFIG_hollissdk "Multi-sensor fingerprint SDK")
set(FP_PKGCONFIG_palvexctl "Browser control of the capture client")
# The broker's C++ interface: its headers and the private platform library a
# caller links for plat::CreateInstance.
set(FP_PKGCONFIG_devbroker_com "C++ interface of the device broker (COM-style object)")

set(FP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fpsuite)
set(FP_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/fpsuite)
set(FP_SYSTEMD_UNITDIR "" CACHE STRING
    "Folder of the service's systemd unit (empty: systemd's own with the prefix /usr, else lib/systemd/system under the prefix)")
set(FP_UDEV_RULESDIR "" CACHE STRING
    "Folder of the sensors' udev rules (empty: udev's own with the prefix /usr, else lib/udev/rules.d under the prefix)")

# Where this machine's systemd and udev look, for a distribution install (prefix /usr).
find_package(PkgConfig QUIET)
set(FP_DISTRO_UNITDIR "")
set(FP_DISTRO_UDEVDIR "")
if(PKG_CONFIG_FOUND)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=systemdsystemunitdir systemd
                  OUTPUT_VARIABLE FP_DISTRO_UNITDIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=udevdir udev
                  OUTPUT_VARIABLE FP_DISTRO_UDEVDIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(FP_DISTRO_UDEVDIR)
    set(FP_DISTRO_UDEVDIR ${FP_DISTRO_UDEVDIR}/rules.d)
  endif()
endif()

# Run paths. Installed targets are built with their install run path, which
# also serves the build tree (everything in lib/, programs in bin/): a build
# run path would be padded for rewriting at install time, and the empty
# padding entries make the loader search the current directory.
file(RELATIVE_PATH FP_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(FP_PROGRAM_RPATH "$ORIGIN/${FP_BIN_TO_LIB}/fpsuite" "$ORIGIN/${FP_BIN_TO_LIB}")
if(NOT FP_BIN_TO_LIB STREQUAL "../lib")
  list(APPEND FP_PROGRAM_RPATH "$ORIGIN/../lib")  # the build tree
endif()
# Private libraries look beside themselves, then in the public folder: the
# platform layer's loads by name end there for the public libraries.
set(FP_PRIVATE_RPATH "$ORIGIN" "$ORIGIN/..")
set(FP_PUBLIC_RPATH "$ORIGIN/fpsuite" "$ORIGIN")

set(FP_INSTALLED_PUBLIC)
foreach(target IN LISTS FP_INSTALL_LIBRARIES)
  if(TARGET ${target})
    list(APPEND FP_INSTALLED_PUBLIC ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${FP_PUBLIC_RPATH}")
  endif()
endforeach()
set(FP_INSTALLED_PRIVATE)
foreach(target IN LISTS FP_INSTALL_PRIVATE)
  if(TARGET ${target})
    list(APPEND FP_INSTALLED_PRIVATE ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${FP_PRIVATE_RPATH}")
  endif()
endforeach()
foreach(target IN LISTS FP_INSTALLED_PUBLIC FP_INSTALLED_PRIVATE)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON VERSION ${FP_VERSION}
                        SOVERSION ${FP_SOVERSION})
endforeach()
set(FP_INSTALLED_PROGRAMS)
foreach(target IN LISTS FP_INSTALL_PROGRAMS)
  if(TARGET ${target})
    list(APPEND FP_INSTALLED_PROGRAMS ${target})
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${FP_PROGRAM_RPATH}")
  endif()
endforeach()

if(FP_INSTALLED_PUBLIC)
  install(TARGETS ${FP_INSTALLED_PUBLIC} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(FP_INSTALLED_PRIVATE)
  # With their unversioned names too: the platform layer loads libraries by those.
  install(TARGETS ${FP_INSTALLED_PRIVATE} LIBRARY DESTINATION ${FP_PRIVATE_LIBDIR})
endif()
if(FP_INSTALLED_PROGRAMS)
  install(TARGETS ${FP_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Public headers of the deliverables' modules.
foreach(folder algo/include sensorctl/include capdev/include multisdk/include control/include)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folder})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${FP_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()
# The broker's, with the platform's COM headers its C++ interface builds on
# (a caller creates the object with plat::CreateInstance and links the private
# libplatform); `--component devbroker_headers` installs these alone.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/broker/include/ DESTINATION ${FP_INSTALL_INCLUDEDIR}
        COMPONENT devbroker_headers FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/plat/export.h ${PROJECT_SOURCE_DIR}/platform/include/plat/com.h
              ${PROJECT_SOURCE_DIR}/platform/include/plat/com_types.h
              ${PROJECT_SOURCE_DIR}/platform/include/plat/com_server.h
              ${PROJECT_SOURCE_DIR}/platform/include/plat/com_typeinfo.h
        DESTINATION ${FP_INSTALL_INCLUDEDIR}/plat COMPONENT devbroker_headers)

# The browser bridge serves its page script and demo page from inside the
# program; the same files beside the documentation for pages that copy them.
if(TARGET palvexbridge)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/control/bridge/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/fpsuite/palvexbridge)
endif()

# drvsetup's package folder and the libraries it copies (made by the build, see installer/).
if(TARGET drvsetup_package)
  # Without the log a run of the build tree's drvsetup may have left there.
  install(DIRECTORY ${FP_DRVSETUP_PACKAGE_DIR}/ DESTINATION ${FP_DRVSETUP_PACKAGE_INSTALLDIR} USE_SOURCE_PERMISSIONS
          PATTERN DrvSetup.log EXCLUDE)
  install(DIRECTORY ${FP_DRVSETUP_LIBRARY_DIR}/ DESTINATION ${FP_DRVSETUP_LIBRARY_INSTALLDIR} USE_SOURCE_PERMISSIONS)
endif()

# Files whose text names install-time paths.
set(FP_PKGCONFIG_NAMES)
foreach(name ridgext ridgematch mxi hollissdk palvexctl)
  if(TARGET ${name})
    list(APPEND FP_PKGCONFIG_NAMES ${name})
  endif()
endforeach()
if(TARGET devbroker AND TARGET platform)
  list(APPEND FP_PKGCONFIG_NAMES devbroker_com)
endif()
set(unit "")
if(TARGET zynsvc)
  set(unit ${PROJECT_SOURCE_DIR}/swipesvc/zynsvc.service)
endif()
# FP_GENERATED_DIR, where those files are written first, may be given to a
# run of cmake_install.cmake (the install test keeps them in its own folder).
install(CODE "
if(NOT FP_GENERATED_DIR)
  set(FP_GENERATED_DIR \"${CMAKE_BINARY_DIR}/install-generated\")
endif()
set(FP_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(FP_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(FP_INCLUDEDIR \"${FP_INSTALL_INCLUDEDIR}\")
set(FP_VERSION \"${FP_VERSION}\")
set(FP_PKGCONFIG_NAMES \"${FP_PKGCONFIG_NAMES}\")
set(FP_PKGCONFIG_ridgext \"${FP_PKGCONFIG_ridgext}\")
set(FP_PKGCONFIG_ridgematch \"${FP_PKGCONFIG_ridgematch}\")
set(FP_PKGCONFIG_mxi \"${FP_PKGCONFIG_mxi}\")
set(FP_PKGCONFIG_hollissdk \"${FP_PKGCONFIG_hollissdk}\")
set(FP_PKGCONFIG_palvexctl \"${FP_PKGCONFIG_palvexctl}\")
set(FP_PKGCONFIG_devbroker_com \"${FP_PKGCONFIG_devbroker_com}\")
set(FP_UNIT_TEMPLATE \"${unit}\")
set(FP_RULES_FILE \"${PROJECT_SOURCE_DIR}/installer/59-fpsuite-sensors.rules\")
set(FP_SYSTEMD_UNITDIR \"${FP_SYSTEMD_UNITDIR}\")
set(FP_UDEV_RULESDIR \"${FP_UDEV_RULESDIR}\")
set(FP_DISTRO_UNITDIR \"${FP_DISTRO_UNITDIR}\")
set(FP_DISTRO_UDEVDIR \"${FP_DISTRO_UDEVDIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/InstallGenerated.cmake\")
")
