# The working-folder tree: the executable with its data folders beside it.
install(TARGETS vireloft RUNTIME DESTINATION .)
# What an administrator owns or may have changed (key files, configuration
# files, OPML lists, templates) goes in only where the file is missing: an
# install into an existing run folder never replaces it. mywebui/ is never
# shipped.
set(VIRELOFT_OWNED_PATTERNS "keys/*" "*.cfg" "*.opml" "*.tmpl")
set(owned_files "")
foreach(dir cfgml codetables data webui docs)
  if(NOT EXISTS ${VIRELOFT_SOURCE_ROOT}/${dir})
    continue()
  endif()
  set(excludes "")
  foreach(pattern ${VIRELOFT_OWNED_PATTERNS})
    list(APPEND excludes REGEX)
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" "[^/]*" regex "${regex}")
    list(APPEND excludes "/${regex}$" EXCLUDE)
    file(GLOB_RECURSE found RELATIVE ${VIRELOFT_SOURCE_ROOT} ${VIRELOFT_SOURCE_ROOT}/${dir}/*)
    foreach(file ${found})
      if(file MATCHES "/${regex}$" AND NOT file MATCHES "\\.(xml\\.in|cfgml\\.xml)$")
        list(APPEND owned_files ${file})
      endif()
    endforeach()
  endforeach()
  install(DIRECTORY ${VIRELOFT_SOURCE_ROOT}/${dir}/ DESTINATION ${dir}
          PATTERN "*.xml.in" EXCLUDE
          PATTERN "*.cfgml.xml" EXCLUDE
          ${excludes})
endforeach()
list(REMOVE_DUPLICATES owned_files)
install(CODE "set(VIRELOFT_OWNED_FILES [[${owned_files}]])
set(VIRELOFT_SOURCE_ROOT [[${VIRELOFT_SOURCE_ROOT}]])")
install(CODE [[
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  foreach(file ${VIRELOFT_OWNED_FILES})
    if(EXISTS "${prefix}/${file}" OR IS_SYMLINK "${prefix}/${file}")
      message(STATUS "Kept: ${prefix}/${file}")
      continue()
    endif()
    get_filename_component(folder "${prefix}/${file}" DIRECTORY)
    if(file MATCHES "_private[.]hex$")
      set(mode OWNER_READ OWNER_WRITE)
    else()
      set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(INSTALL "${VIRELOFT_SOURCE_ROOT}/${file}" DESTINATION "${folder}" PERMISSIONS ${mode})
  endforeach()
]])
install(DIRECTORY DESTINATION logs)
install(DIRECTORY DESTINATION temp)
# The configuration reference (hlp/config-index.html, one page per section),
# written by the installed program from its descriptor. Standard input is
# closed so that a missing picture is listed, never asked about.
install(CODE [[
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  execute_process(COMMAND ./vireloft -generatehtml WORKING_DIRECTORY "${prefix}" INPUT_FILE /dev/null
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT EXISTS "${prefix}/hlp/config-index.html")
    message(FATAL_ERROR "vireloft -generatehtml failed (${result}): ${errors}")
  endif()
  message(STATUS "Configuration reference: ${prefix}/hlp/config-index.html")
]])
# The systemd unit for this run folder, beside the executable: the folder is
# the working directory and the one place the service may write.
install(CODE "set(VIRELOFT_UNIT_TEMPLATE [[${VIRELOFT_SOURCE_ROOT}/cmake/vireloft.service.in]])")
install(CODE [[
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  get_filename_component(folder "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  # "%" starts a specifier in a unit file; a path with blanks or quotes is
  # quoted where the setting takes a list (WorkingDirectory takes it raw).
  string(REPLACE "%" "%%" folder "${folder}")
  set(program "${folder}/vireloft")
  set(quotedFolder "${folder}")
  set(quotedProgram "${program}")
  if(folder MATCHES "[ \t\"\\']")
    string(REPLACE "\\" "\\\\" escaped "${folder}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    set(quotedFolder "\"${escaped}\"")
    set(quotedProgram "\"${escaped}/vireloft\"")
  endif()
  file(READ "${VIRELOFT_UNIT_TEMPLATE}" unit)
  string(REPLACE "@RUN_FOLDER_QUOTED@" "${quotedFolder}" unit "${unit}")
  string(REPLACE "@PROGRAM_QUOTED@" "${quotedProgram}" unit "${unit}")
  string(REPLACE "@RUN_FOLDER@" "${folder}" unit "${unit}")
  file(WRITE "${prefix}/vireloft.service" "${unit}")
  message(STATUS "systemd unit: ${prefix}/vireloft.service")
]])
