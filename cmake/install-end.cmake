# Run last by cmake --install: the install is whole, so the record that
# install-begin.cmake wrote before the first copy says so, and holds what each file
# holds now (the program stripped, under cpack or --strip), which is what the
# uninstall removes.
cmake_policy(VERSION 3.25)
# The files that cmake installed, as it lists them (without DESTDIR, and a ';' in a
# path splits it in two there), must be the ones that CMakeLists.txt lists for the
# record.
set(listed "")
set(record "status complete\n")
set(i 0)
foreach(file IN LISTS wrpjoin_files)
  list(GET wrpjoin_states ${i} state)
  math(EXPR i "${i} + 1")
  wrpjoin_listed(path "${file}")
  string(APPEND listed "${path}\n")
  wrpjoin_place(path "${file}")
  file(SHA256 "${path}" sum)
  string(APPEND record "file ${sum} ${state} ${path}\n")
endforeach()
string(REPLACE ";" "\n" listed "${listed}")
string(REPLACE ";" "\n" installed "${CMAKE_INSTALL_MANIFEST_FILES}")
# cmake writes a run of '/' as one in some places and not in others.
string(REGEX REPLACE "/+" "/" listed "${listed}")
string(REGEX REPLACE "/+" "/" installed "${installed}")
if(NOT "${listed}" STREQUAL "${installed}\n")
  message(FATAL_ERROR "cmake installed other files than CMakeLists.txt lists as wrpjoin_files, "
    "so the record would not name them all; installed:\n${installed}\nlisted:\n${listed}")
endif()
file(WRITE "${wrpjoin_record}.new" "${record}${wrpjoin_record_dirs}")
file(RENAME "${wrpjoin_record}.new" "${wrpjoin_record}")
