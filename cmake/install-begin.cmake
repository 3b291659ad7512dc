# Run by cmake --install (and by cpack, which installs the same way): the install
# of the five files, in place of cmake's own, which copies file after file, stops at
# the first that fails and removes each old file before it writes the new one.
# Everything that can be known before a copy is checked first, and such a failure
# copies nothing: every source is built, nothing is in the way of a file or of a
# directory the install must make, no link of another user's is on the way, and
# every directory that gains an entry can be written. Each file is then written
# beside its place and renamed over it, as dpkg does.
# CMakeLists.txt sets wrpjoin_files, wrpjoin_sources, wrpjoin_build_dir and wrpjoin_strip.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/install-root.cmake)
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

# Each thing in the way is named once, though several files meet it. Functions,
# not macros, which would read a '\' or '${' in a path as CMake's.
function(wrpjoin_problem text)
  string(FIND "${problems}\n" "\n  ${text}\n" at)
  if(at EQUAL -1)
    set(problems "${problems}\n  ${text}" PARENT_SCOPE)
  endif()
endfunction()

# Whether DIR can be written, as access(2) tells, as root on a read-only file
# system too; the problem is DIR and WHY.
function(wrpjoin_writable dir why)
  execute_process(COMMAND sh -c "test -w \"$1\" && test -x \"$1\"" sh "${dir}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    wrpjoin_problem("${dir} cannot be written${why}")
    set(problems "${problems}" PARENT_SCOPE)
  endif()
endfunction()

set(problems "")
wrpjoin_root(root "${CMAKE_INSTALL_PREFIX}" installed)
foreach(file IN LISTS wrpjoin_files)
  if(IS_DIRECTORY "${root}/${file}")
    wrpjoin_problem("${root}/${file} is a directory, where a file must go")
    continue()
  endif()
  # No link of another user's on the way down from the prefix; then up from the
  # file to the first directory there, which must be writable.
  cmake_path(GET file PARENT_PATH dir)
  wrpjoin_crossing(crossing "${root}" "${dir}")
  if(crossing)
    wrpjoin_problem("${crossing} is a link of another user's, which the install does not follow")
  endif()
  set(dir "${root}/${dir}")
  while(NOT IS_DIRECTORY "${dir}")
    if(EXISTS "${dir}" OR IS_SYMLINK "${dir}")
      wrpjoin_problem("${dir} is not a directory, and one must go there")
      break()
    endif()
    cmake_path(GET dir PARENT_PATH dir)
  endwhile()
  if(IS_DIRECTORY "${dir}")
    wrpjoin_writable("${dir}" "")
  endif()
endforeach()
# cmake writes its manifest of the files after the last copy, where one that another
# user's install left (root's, in a tree the user owns) would stop it.
if(CMAKE_INSTALL_COMPONENT)
  set(manifest "${wrpjoin_build_dir}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(manifest "${wrpjoin_build_dir}/install_manifest.txt")
endif()
wrpjoin_writable("${wrpjoin_build_dir}" ", where cmake lists what it installed")
if(problems)
  message(FATAL_ERROR "Nothing was installed:${problems}")
endif()
file(REMOVE "${manifest}")

# A full disk cut short the file that cmake wrote at its name. Each is written
# beside its place, and every one before the first is renamed over its place.
set(failed "")
foreach(file source IN ZIP_LISTS wrpjoin_files wrpjoin_sources)
  string(REGEX REPLACE "[^/]+$" ".\\0.wrpjoin-new" new "${root}/${file}")
  cmake_path(GET new PARENT_PATH dir)
  file(MAKE_DIRECTORY "${dir}")
  set(options -m 0644)
  if(file MATCHES "^bin/")
    set(options -m 0755)
    if(CMAKE_INSTALL_DO_STRIP AND wrpjoin_strip)
      list(APPEND options -s "--strip-program=${wrpjoin_strip}")
    endif()
  endif()
  execute_process(COMMAND install -p ${options} -- "${source}" "${new}" RESULT_VARIABLE status
    ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(APPEND failed "\n  ${why}")
  endif()
endforeach()
foreach(file IN LISTS wrpjoin_files)
  string(REGEX REPLACE "[^/]+$" ".\\0.wrpjoin-new" new "${root}/${file}")
  if(failed)
    file(REMOVE "${new}")
  else()
    message(STATUS "Installing: ${root}/${file}")
    file(RENAME "${new}" "${root}/${file}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "Nothing was installed, and what was there is as it was; could not copy:${failed}")
endif()
