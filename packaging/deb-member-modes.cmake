# Run by cpack on each package it has made, before it copies them out. A .deb is an
# ar archive of three files that cpack writes after fixed-modes.cmake has run, and
# the archive keeps their modes, 0666 less the umask; so each member's header gets
# mode 0644 here. A header is 60 bytes: the mode in octal at byte 40, the size at
# byte 48. The first follows the 8-byte "!<arch>\n", and each member is padded to
# an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(WRITE "${package}.mode" "100644  ")
  file(SIZE "${package}" end)
  set(header 8)
  while(header LESS end)
    math(EXPR mode_at "${header} + 40")
    file(READ "${package}" fields OFFSET ${mode_at} LIMIT 20)
    if(NOT fields MATCHES "^100[0-7][0-7][0-7]  ([0-9]+) *`\n$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${header}")
    endif()
    execute_process(COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
      INPUT_FILE "${package}.mode" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR header "${header} + 60 + ${CMAKE_MATCH_1} + ${CMAKE_MATCH_1} % 2")
  endwhile()
  if(NOT header EQUAL end)
    message(FATAL_ERROR "${package}: its last ar member ends beyond byte ${end}")
  endif()
  file(REMOVE "${package}.mode")
endforeach()
