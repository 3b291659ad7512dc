# Run first by cmake --install (and by cpack, which installs the same way). cmake
# copies file after file and stops at the first that fails, so everything that can
# be known before a copy is checked here, and such a failure copies nothing: every
# source is built, nothing is in the way of a file or of a directory the install
# must make, and every directory that gains an entry can be written.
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

# Each place as cmake's file(INSTALL) writes it: a relative prefix made absolute,
# then DESTDIR in front, itself relative to where the install runs. Not normalized,
# since the system resolves a '..' after a link otherwise than a string does.
set(problems "")
set(prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH prefix BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
foreach(file IN LISTS wrpjoin_files)
  set(path "$ENV{DESTDIR}${prefix}/${file}")
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  if(IS_DIRECTORY "${path}")
    wrpjoin_problem("${path} is a directory, where a file must go")
    continue()
  endif()
  # Up from the file to the first directory there, which must be writable.
  cmake_path(GET path PARENT_PATH dir)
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
# cmake takes a file at a name for up to date where its time, through a link, is
# the source's to the second: such a link, or a copy that a full disk cut short
# just after the build, would stay.
set(ENV{CMAKE_INSTALL_ALWAYS} 1)
