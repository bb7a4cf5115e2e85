# kavren_install_extension(<target> ID <bundle id> VERSION <version> SHORT_VERSION <short>
#                          [UNIT <template>] [NO_INSTALL])
#
# Makes <target> an extension the Linux system-extension manager can activate: a folder named by
# the bundle identifier holding the program and its identity file, extension.info.
# - In the build tree the folder is ${CMAKE_BINARY_DIR}/extensions/<id>/, refreshed after each
#   build of the target; its path is the target's property KAVREN_EXTENSION_DIR (tests copy it
#   into a temporary XDG_DATA_HOME/kavren/extensions/).
# - `cmake --install` puts the same folder under <libexecdir>/kavren/extensions/<id>/, where the
#   manager looks after $XDG_DATA_HOME/kavren/extensions/, with a run path to <libdir> from there.
#   NO_INSTALL leaves this out (test programs).
# - UNIT: the extension's systemd user unit, <bundle id>.service, written from <template> at
#   install time (@KAVREN_EXTENSION_PROGRAM@ becomes the installed program's absolute path) and
#   installed in the user unit folder. When the user's service manager knows that unit and it runs
#   the extension's program, the manager activates the extension through it.
function(kavren_install_extension target)
  cmake_parse_arguments(X "NO_INSTALL" "ID;VERSION;SHORT_VERSION;UNIT" "" ${ARGN})
  if(NOT X_ID MATCHES "^[A-Za-z0-9_-][A-Za-z0-9_.-]*$" OR X_ID MATCHES "\\.\\.")
    message(FATAL_ERROR "kavren_install_extension: '${X_ID}' is not a plain reverse-DNS identifier")
  endif()
  foreach(value IN ITEMS "${X_VERSION}" "${X_SHORT_VERSION}")
    if(value STREQUAL "" OR value MATCHES "[\r\n]")
      message(FATAL_ERROR "kavren_install_extension: versions must be one non-empty line")
    endif()
  endforeach()

  set(stage ${CMAKE_BINARY_DIR}/extensions/${X_ID})
  file(GENERATE OUTPUT ${stage}/extension.info CONTENT
"identifier=${X_ID}
bundle_version=${X_VERSION}
short_version=${X_SHORT_VERSION}
executable=$<TARGET_FILE_NAME:${target}>
")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${stage}/
    VERBATIM)
  set_target_properties(${target} PROPERTIES KAVREN_EXTENSION_DIR ${stage})

  if(NOT X_NO_INSTALL)
    set(destination ${KAVREN_INSTALL_EXTENSIONS_DIR}/${X_ID})
    kavren_origin_rpath(rpath ${destination})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
    install(TARGETS ${target} RUNTIME DESTINATION ${destination})
    install(FILES ${stage}/extension.info DESTINATION ${destination})
    if(X_UNIT)
      kavren_install_user_unit(${X_UNIT} ${X_ID}.service
                               KAVREN_EXTENSION_PROGRAM=${destination}/$<TARGET_FILE_NAME:${target}>)
    endif()
  endif()
endfunction()
