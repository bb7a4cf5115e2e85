# Where `cmake --install` puts the system, and the run paths that let every installed program,
# extension and plug-in find the project's shared libraries relative to itself ($ORIGIN), so an
# installation works under any prefix, staged with DESTDIR, or moved as a whole, and never reaches
# back into the build tree.
#
#   <bindir>                                     programs (kavren_cam, kavren_hal, ...)
#   <libdir>                                     libkavren_sysext (versioned) and
#                                                pkgconfig/kavren-sysext.pc
#   <libdir>/kavren/                             the project's private libraries
#                                                (libkavren_platform_core): not for other programs,
#                                                so not where the dynamic loader looks
#   <includedir>                                 kavren_sysext.h
#   <libexecdir>/kavren/extensions/<id>/         each system extension (kavren_install_extension)
#   <libdir>/kavren/audio-plugins/<bundle>/      audio plug-in bundles
#   <libdir>/gstreamer-1.0/                      the GStreamer plug-in (kavrensink)
#   lib/systemd/user/                            user units (kavren-audiod, each extension's)
#   lib/systemd/user-preset/                     the preset that enables them
include(GNUInstallDirs)

set(KAVREN_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kavren)
set(KAVREN_INSTALL_EXTENSIONS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kavren/extensions)
set(KAVREN_INSTALL_AUDIO_PLUGINS_DIR ${CMAKE_INSTALL_LIBDIR}/kavren/audio-plugins)
set(KAVREN_INSTALL_GST_PLUGINS_DIR ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)
# systemd looks for user units in <prefix>/lib/systemd/user, whatever the library folder.
set(KAVREN_INSTALL_USER_UNIT_DIR lib/systemd/user)
set(KAVREN_INSTALL_USER_PRESET_DIR lib/systemd/user-preset)

# kavren_relative_install_path(<out-var> <from> <to>): the path from one install destination to
# another (both relative to the prefix, or absolute), "." when they are the same.
function(kavren_relative_install_path out from to)
  foreach(dir from to)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  file(RELATIVE_PATH rel "${from}" "${to}")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# kavren_origin_rpath(<out-var> <destination>): the run path for a binary installed in
# <destination> that reaches the private library folder.
function(kavren_origin_rpath out destination)
  kavren_relative_install_path(rel "${destination}" "${KAVREN_INSTALL_PRIVATE_LIBDIR}")
  if(rel STREQUAL ".")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# Programs are installed in <bindir>: every target made after this gets their run path unless it
# sets its own (libraries, extensions and plug-ins do, below and in their folders).
kavren_origin_rpath(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_BINDIR})

# kavren_install_shared_library(<target> [PRIVATE]): installs a shared library in <libdir> (with
# its versioned names), or PRIVATE in the private library folder; either finds the private
# libraries from where it lies.
function(kavren_install_shared_library target)
  cmake_parse_arguments(X "PRIVATE" "" "" ${ARGN})
  set(destination ${CMAKE_INSTALL_LIBDIR})
  if(X_PRIVATE)
    set(destination ${KAVREN_INSTALL_PRIVATE_LIBDIR})
  endif()
  kavren_origin_rpath(rpath ${destination})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${target} LIBRARY DESTINATION ${destination})
endfunction()

# kavren_install_user_unit(<template> <unit name> [<VARIABLE>=<path under the prefix>...]):
# writes a systemd user unit from <template> at install time into the user unit folder. Units name
# programs by absolute path, so each @VARIABLE@ becomes that path under the prefix the install goes
# to. The unit is written straight to its destination (installs to several prefixes may run at
# once) and enabled by the project's preset.
function(kavren_install_user_unit template unit)
  set(code "")
  foreach(assignment IN LISTS ARGN)
    string(REGEX MATCH "^([A-Za-z_]+)=(.*)$" matched "${assignment}")
    string(APPEND code "set(${CMAKE_MATCH_1} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_MATCH_2}\")\n")
  endforeach()
  string(APPEND code "
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KAVREN_INSTALL_USER_UNIT_DIR}/${unit}\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${template}\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")
  install(CODE "${code}")
  set_property(GLOBAL APPEND PROPERTY KAVREN_USER_UNITS ${unit})
endfunction()

# kavren_install_user_preset(): installs 80-kavren.preset, which enables every user unit installed
# above for every user (called once, after all of them are declared).
function(kavren_install_user_preset)
  get_property(units GLOBAL PROPERTY KAVREN_USER_UNITS)
  set(content "# KAVREN's user services: the loopback microphone and the camera extension at every login.\n")
  foreach(unit IN LISTS units)
    string(APPEND content "enable ${unit}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/user-units/80-kavren.preset "${content}")
  install(FILES ${CMAKE_BINARY_DIR}/user-units/80-kavren.preset DESTINATION ${KAVREN_INSTALL_USER_PRESET_DIR})
endfunction()
