# Run first by cmake --install (and by cpack, which installs the same way). cmake
# copies file after file, stops at the first that fails, and writes
# install_manifest.txt only after the last; so an install cut short leaves files
# that nothing records. Everything that can be known before a copy is checked
# here, so that such a failure copies nothing: every source is built, nothing is
# in the way of a file or of a directory the install must make, every directory
# that gains an entry can be written, and so can the record. Then the record
# (install_record.txt, or install_record_<component>.txt beside cmake's
# install_manifest_<component>.txt) is written before the first copy, so that
# uninstall.cmake removes what an install that stopped half way, on a full disk,
# did copy; install-end.cmake rewrites it once the install is whole.
#
# The record names each place as the install writes it, absolute and DESTDIR
# included, since cmake's manifest leaves DESTDIR out and keeps a relative
# prefix's paths relative. Each path is kept in a string, one a line, and never in
# a CMake list, which would split it at a ';'.
# CMakeLists.txt sets wrpjoin_files, wrpjoin_sources and wrpjoin_build_dir.
cmake_policy(VERSION 3.25)
set(missing "")
foreach(source IN LISTS wrpjoin_sources)
  if(NOT EXISTS "${source}")
    list(APPEND missing "${source}")
  endif()
endforeach()
if(missing)
  set(dir "${wrpjoin_build_dir}")
  if(NOT dir MATCHES "^[A-Za-z0-9_./+-]+$")
    string(REPLACE "'" "'\\''" dir "${dir}")
    set(dir "'${dir}'")
  endif()
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "Nothing was installed: build everything first, with\n"
    "  cmake --build ${dir}\n"
    "and install again. Not built yet:\n  ${missing}")
endif()

if(CMAKE_INSTALL_COMPONENT)
  set(wrpjoin_record "${wrpjoin_build_dir}/install_record_${CMAKE_INSTALL_COMPONENT}.txt")
  set(wrpjoin_manifest "${wrpjoin_build_dir}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(wrpjoin_record "${wrpjoin_build_dir}/install_record.txt")
  set(wrpjoin_manifest "${wrpjoin_build_dir}/install_manifest.txt")
endif()

# FILE (below the prefix, or absolute) as cmake lists it in its manifest: a
# relative prefix made absolute, and no DESTDIR.
function(wrpjoin_listed var file)
  if(IS_ABSOLUTE "${file}")
    set(path "${file}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${file}")
  endif()
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

# Where FILE goes: where cmake's file(INSTALL) writes it, which puts DESTDIR in
# front of the listed path, and leaves a relative DESTDIR relative to where the
# install runs.
function(wrpjoin_place var file)
  wrpjoin_listed(path "${file}")
  set(path "$ENV{DESTDIR}${path}")
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

# Whether PATH can be written, and, for a directory, entered: access(2), as root
# on a read-only file system too.
function(wrpjoin_writable var path)
  execute_process(COMMAND sh -c "test -w \"$1\" && { test ! -d \"$1\" || test -x \"$1\"; }" sh "${path}"
    RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(${var} ON PARENT_SCOPE)
  else()
    set(${var} OFF PARENT_SCOPE)
  endif()
endfunction()

# Each thing in the way is named once, though several files meet it.
macro(wrpjoin_problem text)
  string(FIND "${problems}\n" "\n  ${text}\n" at)
  if(at EQUAL -1)
    string(APPEND problems "\n  ${text}")
  endif()
endmacro()

# DIR is the install's to make, or to remove again: it joins the file's chain of
# directories for the record, and the walk goes on to the one above it.
macro(wrpjoin_take_dir)
  string(APPEND made "${dir}\n")
  string(APPEND chain "dir ${dir}\n")
  cmake_path(GET dir PARENT_PATH dir)
endmacro()

set(old_record "")
if(EXISTS "${wrpjoin_record}")
  file(READ "${wrpjoin_record}" old_record)
endif()
set(problems "")
# The record's file lines; each file's state, new where nothing was in its place;
# the directories the install makes, one a line, to tell one seen before; and
# their record lines, deepest first, the order in which the uninstall removes them.
set(record_files "")
set(wrpjoin_states "")
set(made "\n")
set(wrpjoin_record_dirs "")
list(LENGTH wrpjoin_files count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET wrpjoin_files ${i} file)
  list(GET wrpjoin_sources ${i} source)
  wrpjoin_place(path "${file}")
  if(IS_DIRECTORY "${path}")
    wrpjoin_problem("${path} is a directory, where a file must go")
    continue()
  elseif(EXISTS "${path}" OR IS_SYMLINK "${path}")
    set(state old)
  else()
    set(state new)
  endif()
  list(APPEND wrpjoin_states ${state})
  file(SHA256 "${source}" sum)
  string(APPEND record_files "file ${sum} ${state} ${path}\n")

  # The directories missing above the file, up to the first that is there. One
  # already met above another file has had its own ancestors seen to.
  cmake_path(GET path PARENT_PATH dir)
  set(chain "")
  set(seen OFF)
  while(NOT IS_DIRECTORY "${dir}")
    string(FIND "${made}" "\n${dir}\n" at)
    if(at GREATER -1)
      set(seen ON)
      break()
    elseif(EXISTS "${dir}" OR IS_SYMLINK "${dir}")
      wrpjoin_problem("${dir} is not a directory, and one must go there")
      set(seen ON)
      break()
    endif()
    wrpjoin_take_dir()
  endwhile()
  if(NOT seen)
    wrpjoin_writable(writable "${dir}")
    if(NOT writable)
      wrpjoin_problem("${dir} cannot be written")
    endif()
    # A directory that the last install from this build tree made, and recorded,
    # is still this install's to remove, and so is each one above it that it made.
    while(NOT IS_SYMLINK "${dir}")
      string(FIND "${old_record}" "\ndir ${dir}\n" at)
      string(FIND "${made}" "\n${dir}\n" again)
      if(at EQUAL -1 OR again GREATER -1)
        break()
      endif()
      wrpjoin_take_dir()
    endwhile()
  endif()
  set(wrpjoin_record_dirs "${chain}${wrpjoin_record_dirs}")
endforeach()

# The record, and cmake's manifest after the last copy: root's, after an install
# for everyone from this tree, cannot be written by its user.
foreach(written IN ITEMS "${wrpjoin_record}" "${wrpjoin_manifest}")
  if(EXISTS "${written}")
    wrpjoin_writable(writable "${written}")
  else()
    wrpjoin_writable(writable "${wrpjoin_build_dir}")
  endif()
  if(NOT writable)
    wrpjoin_problem("${written} cannot be written, so the install could not be uninstalled")
  endif()
endforeach()
# Nor may an install take the record of another user's, which it would leave
# without one: root's install for everyone, or a user's after it. cpack and the
# installs of a component keep records of their own, which the user's never reads.
if(EXISTS "${wrpjoin_record}" AND NOT CMAKE_INSTALL_COMPONENT)
  execute_process(COMMAND stat -c %u "${wrpjoin_record}" OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT owner STREQUAL user)
    wrpjoin_problem("${wrpjoin_record} records another user's install from this build tree, which this one would leave unrecorded: install from a build tree of your own")
  endif()
endif()
if(problems)
  message(FATAL_ERROR "Nothing was installed:${problems}")
endif()

# Written whole or not at all: a new name, then renamed over the last record.
# cmake's manifest of the last install goes, so that it never names another
# install than the record does.
file(WRITE "${wrpjoin_record}.new" "status incomplete\n${record_files}${wrpjoin_record_dirs}")
file(RENAME "${wrpjoin_record}.new" "${wrpjoin_record}")
file(REMOVE "${wrpjoin_manifest}")
