# Run last by cmake --install: the directories it made, which install-begin.cmake
# found missing, join the files in install_manifest.txt, each after everything in
# it, so that uninstall.cmake removes them in the order listed.
cmake_policy(VERSION 3.25)
list(REMOVE_DUPLICATES wrpjoin_new_directories)
list(SORT wrpjoin_new_directories)
list(REVERSE wrpjoin_new_directories)
foreach(dir IN LISTS wrpjoin_new_directories)
  if(IS_DIRECTORY "${dir}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}")
  endif()
endforeach()
