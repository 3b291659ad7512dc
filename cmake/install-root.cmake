# The places that install-begin.cmake and uninstall.cmake share.

# Sets VAR to where PREFIX's files go, as cmake's file(INSTALL) writes them: a
# relative prefix made absolute, then DESTDIR in front, itself relative to where the
# command runs. Not normalized, since the system resolves a '..' after a link
# otherwise than a string does. cmake reads a '\' as a '/' when it makes a
# directory: refused, as is an empty prefix, before anything is WHAT.
function(wrpjoin_root var prefix what)
  if(prefix STREQUAL "" OR "$ENV{DESTDIR}${prefix}" MATCHES [[\\]])
    message(FATAL_ERROR "Nothing was ${what}: the prefix is empty, or it or DESTDIR holds a '\\', which cmake reads as a '/': [${prefix}]")
  endif()
  cmake_path(ABSOLUTE_PATH prefix BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set(root "$ENV{DESTDIR}${prefix}")
  cmake_path(ABSOLUTE_PATH root BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${var} "${root}" PARENT_SCOPE)
endfunction()

# Sets VAR to the first name on the way from ROOT down to DIR below it that is a link
# of another user's, or to nothing: a link of one's own is one's own choice, and
# another's is never followed.
function(wrpjoin_crossing var root dir)
  string(REPLACE "/" ";" steps "${dir}")
  execute_process(COMMAND sh -c [[at=$1; shift; for step; do at=$at/$step
    if test -L "$at" && test "$(stat -c %u -- "$at")" != "$(id -u)"; then printf %s "$at"; exit; fi; done]]
    sh "${root}" ${steps} OUTPUT_VARIABLE crossing)
  set(${var} "${crossing}" PARENT_SCOPE)
endfunction()
