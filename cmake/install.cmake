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
