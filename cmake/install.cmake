# The working-folder tree: the executable with its data folders beside it.
install(TARGETS vireloft RUNTIME DESTINATION .)
foreach(dir cfgml codetables data)
  if(EXISTS ${VIRELOFT_SOURCE_ROOT}/${dir})
    install(DIRECTORY ${VIRELOFT_SOURCE_ROOT}/${dir}/ DESTINATION ${dir}
            PATTERN "*.xml.in" EXCLUDE
            PATTERN "*.cfgml.xml" EXCLUDE
            PATTERN "*_private.hex" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endforeach()
install(DIRECTORY DESTINATION logs)
install(DIRECTORY DESTINATION temp)
# The web interface's templates, style sheets, scripts and images.
install(DIRECTORY ${VIRELOFT_SOURCE_ROOT}/webui/ DESTINATION webui)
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
