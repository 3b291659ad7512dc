# Run by cpack on each package it has made, before it writes the checksums: every
# entry of the tarballs and the zip is root's, whoever builds them (root-owner.pl).
find_program(PERL perl REQUIRED)
execute_process(COMMAND "${PERL}" "${CMAKE_CURRENT_LIST_DIR}/root-owner.pl" ${CPACK_PACKAGE_FILES}
  COMMAND_ERROR_IS_FATAL ANY)
