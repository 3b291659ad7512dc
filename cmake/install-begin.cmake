# Run first by cmake --install (and by cpack, which installs the same way). An
# install must not stop half way: cmake copies file after file and stops at the
# first one missing, as after a build of the demo alone, which leaves the man page
# unmade. So every file is looked for before the first is copied.
#
# It also notes which of the directories the files go to are not there yet, so
# that install-end.cmake can list them in install_manifest.txt and uninstall.cmake
# can remove them again, while a directory that was there before stays.
# CMakeLists.txt sets wrpjoin_sources, wrpjoin_destinations and wrpjoin_build_dir.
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

# A directory that an earlier install from this build tree made, and listed, is
# still this install's to remove.
set(manifest "${wrpjoin_build_dir}/install_manifest.txt")
set(made_before "")
if(EXISTS "${manifest}" AND NOT CMAKE_INSTALL_COMPONENT)
  file(STRINGS "${manifest}" made_before)
endif()
set(wrpjoin_new_directories "")
foreach(destination IN LISTS wrpjoin_destinations)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  set(dir "$ENV{DESTDIR}${destination}")
  while(dir MATCHES "[^/]")
    if(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
      list(APPEND wrpjoin_new_directories "${dir}")
    elseif(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}" AND "${dir}" IN_LIST made_before)
      list(APPEND wrpjoin_new_directories "${dir}")
    else()
      break()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
