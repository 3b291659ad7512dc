# cmake -P build/uninstall.cmake [PREFIX]: removes what cmake --install build
# --prefix PREFIX puts in place (the configured prefix without one, or
# -DCMAKE_INSTALL_PREFIX=PREFIX before -P; DESTDIR as the install reads it). It
# keeps no record: each of the five names goes where it holds a file of wrpjoin's,
# of whichever release or build, known by its mark (CMakeLists.txt), and any other
# file there is kept and named. A link below the prefix is followed where it is
# this user's own, as the install follows it; a link at a name is not wrpjoin's.
# build/uninstall.cmake sets wrpjoin_files, wrpjoin_marks, wrpjoin_docdir and
# wrpjoin_prefix, then includes this.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/install-root.cmake)
set(prefix "${wrpjoin_prefix}")
if(DEFINED CMAKE_INSTALL_PREFIX)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
endif()
set(i 1)
while(i LESS CMAKE_ARGC AND NOT CMAKE_ARGV${i} STREQUAL "-P")
  math(EXPR i "${i} + 1")
endwhile()
math(EXPR i "${i} + 2")
if(i LESS CMAKE_ARGC)
  set(prefix "${CMAKE_ARGV${i}}")
  math(EXPR i "${i} + 1")
endif()
if(i LESS CMAKE_ARGC)
  message(FATAL_ERROR "Nothing was removed: give one prefix at most, as in cmake -P build/uninstall.cmake ~/.local")
endif()
wrpjoin_root(root "${prefix}" removed)

set(found OFF)
set(left "")
foreach(file mark IN ZIP_LISTS wrpjoin_files wrpjoin_marks)
  set(path "${root}/${file}")
  if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
    continue()
  endif()
  set(found ON)
  # A file of wrpjoin's holds its mark, gzip's or not; the program is an ELF file
  # too, where a script may quote its lines. A pipe or a device is never read.
  execute_process(COMMAND sh -c [[test -f "$1" && test ! -L "$1" && gzip -dcf -- "$1" | grep -a -q -E -e "$2"]]
    sh "${path}" "${mark}" RESULT_VARIABLE ours)
  if(ours EQUAL 0 AND file MATCHES "^bin/")
    file(READ "${path}" elf LIMIT 4 HEX)
    string(COMPARE NOTEQUAL "${elf}" "7f454c46" ours)
  endif()
  cmake_path(GET file PARENT_PATH dir)
  wrpjoin_crossing(crossing "${root}" "${dir}")
  if(NOT ours EQUAL 0)
    message(NOTICE "Kept ${path}: it is not wrpjoin's; remove it by hand if it is")
  elseif(crossing)
    string(APPEND left "\n  ${path}: ${crossing} is a link of another user's, which the uninstall does not follow")
  else()
    file(REMOVE "${path}")
    if(EXISTS "${path}")
      string(APPEND left "\n  ${path}: it could not be removed, as this user (the install for everyone's needs sudo)")
    else()
      message(STATUS "Removed: ${path}")
    endif()
  endif()
endforeach()
# wrpjoin's own directory alone, where it is left empty; every other directory may
# hold what others install.
wrpjoin_crossing(crossing "${root}" "${wrpjoin_docdir}")
if(NOT crossing)
  execute_process(COMMAND rmdir -- "${root}/${wrpjoin_docdir}" RESULT_VARIABLE status ERROR_QUIET)
endif()
if(left)
  message(FATAL_ERROR "Left in place, each a file of wrpjoin's:${left}")
elseif(NOT found)
  message(STATUS "Nothing to remove: no file of wrpjoin's in ${root}")
endif()
