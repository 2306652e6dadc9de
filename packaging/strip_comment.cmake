# Run by CPack on its staging folder, after the install rules and before the package is made:
# removes the compilers' version notes (.comment) from the programs, as Debian's own package
# builds do; CPack's stripping keeps that section.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_FLUMBARRA_OBJCOPY}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not remove .comment from ${program}: ${status}")
  endif()
endforeach()
