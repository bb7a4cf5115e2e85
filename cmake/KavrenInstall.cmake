# Where `cmake --install` puts the system, and the run paths that let every installed program,
# extension and plug-in find the project's shared libraries relative to itself ($ORIGIN), so an
# installation works under any prefix, staged with DESTDIR, or moved as a whole, and never reaches
# back into the build tree.
#
#   <bindir>                                     programs (kavren_cam, kavren_hal, ...)
#   <libdir>                                     shared libraries (libkavren_platform_core,
#                                                libkavren_sysext) and pkgconfig/kavren-sysext.pc
#   <includedir>                                 kavren_sysext.h
#   <libexecdir>/kavren/extensions/<id>/         each system extension (kavren_install_extension)
#   <libdir>/kavren/audio-plugins/<bundle>/      audio plug-in bundles
#   <libdir>/gstreamer-1.0/                      the GStreamer plug-in (kavrensink)
include(GNUInstallDirs)

set(KAVREN_INSTALL_EXTENSIONS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kavren/extensions)
set(KAVREN_INSTALL_AUDIO_PLUGINS_DIR ${CMAKE_INSTALL_LIBDIR}/kavren/audio-plugins)
set(KAVREN_INSTALL_GST_PLUGINS_DIR ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)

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
# <destination> that reaches <libdir>.
function(kavren_origin_rpath out destination)
  kavren_relative_install_path(rel "${destination}" "${CMAKE_INSTALL_LIBDIR}")
  if(rel STREQUAL ".")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# Programs are installed in <bindir>: every target made after this gets their run path unless it
# sets its own (libraries, extensions and plug-ins do, below and in their folders).
kavren_origin_rpath(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_BINDIR})

# kavren_install_shared_library(<target>): installs a shared library in <libdir>, finding the
# project's other libraries beside it.
function(kavren_install_shared_library target)
  kavren_origin_rpath(rpath ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
