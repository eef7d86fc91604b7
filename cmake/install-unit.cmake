# dovetel_install_unit(UNIT PROGRAM DESTINATION COMPONENT): installs the
# systemd unit UNIT (a file of the calling directory's sources) into the
# prefix's DESTINATION (lib/systemd/system or lib/systemd/user). The unit
# starts /usr/bin/PROGRAM, where the Debian package puts it; installed under
# another prefix, it starts the program there instead, so that the unit and
# the program installed with it go together.
function(dovetel_install_unit unit program destination component)
  install(CODE "set(dovetel_unit_source \"${CMAKE_CURRENT_SOURCE_DIR}/${unit}\")
    set(dovetel_unit_name \"${unit}\")
    set(dovetel_unit_program \"${program}\")
    set(dovetel_unit_destination \"${destination}\")
    set(dovetel_unit_scratch \"${CMAKE_CURRENT_BINARY_DIR}\")
    set(dovetel_unit_bindir \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT ${component})
  # The script's variables all begin with dovetel_unit_ and are unset at its
  # end: the install scripts run under CMake's old policies, where a quoted
  # string in if() stands for the variable of that name, and the scripts
  # after this one compare component names ("program", "server") so.
  install(CODE [[
    file(READ "${dovetel_unit_source}" dovetel_unit_text)
    # ExecStart=/usr/bin/PROGRAM, alone on its line or followed by its
    # arguments.
    set(dovetel_unit_packaged "\nExecStart=/usr/bin/${dovetel_unit_program}")
    string(FIND "${dovetel_unit_text}" "${dovetel_unit_packaged} " dovetel_unit_with_arguments)
    string(FIND "${dovetel_unit_text}" "${dovetel_unit_packaged}\n" dovetel_unit_alone)
    if(dovetel_unit_with_arguments EQUAL -1 AND dovetel_unit_alone EQUAL -1)
      message(FATAL_ERROR "${dovetel_unit_source} does not start /usr/bin/${dovetel_unit_program}")
    endif()
    if(IS_ABSOLUTE "${dovetel_unit_bindir}")
      set(dovetel_unit_path "${dovetel_unit_bindir}/${dovetel_unit_program}")
    else()
      set(dovetel_unit_path "${CMAKE_INSTALL_PREFIX}/${dovetel_unit_bindir}/${dovetel_unit_program}")
    endif()
    string(REPLACE "${dovetel_unit_packaged} " "\nExecStart=${dovetel_unit_path} "
           dovetel_unit_text "${dovetel_unit_text}")
    string(REPLACE "${dovetel_unit_packaged}\n" "\nExecStart=${dovetel_unit_path}\n"
           dovetel_unit_text "${dovetel_unit_text}")
    # A file of its own for each install: installs may run at once.
    string(RANDOM LENGTH 12 dovetel_unit_tag)
    set(dovetel_unit_file "${dovetel_unit_scratch}/${dovetel_unit_name}.${dovetel_unit_tag}")
    file(WRITE "${dovetel_unit_file}" "${dovetel_unit_text}")
    file(INSTALL "${dovetel_unit_file}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${dovetel_unit_destination}"
         RENAME "${dovetel_unit_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(REMOVE "${dovetel_unit_file}")
    foreach(dovetel_unit_variable source name program destination scratch bindir text packaged
            with_arguments alone path tag file)
      unset(dovetel_unit_${dovetel_unit_variable})
    endforeach()
    unset(dovetel_unit_variable)
  ]] COMPONENT ${component})
endfunction()
