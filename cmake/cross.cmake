# Cross-compiles for the Debian architecture WRPJOIN_ARCH (see arches.cmake; each
# release preset sets it) with Debian's g++-<triple>. The tests run the result under
# qemu-user, which needs nothing else for a static program.
include(${CMAKE_CURRENT_LIST_DIR}/arches.cmake)
wrpjoin_arch(cross arch "${WRPJOIN_ARCH}")
if(NOT cross_arch)
  message(FATAL_ERROR "cmake/cross.cmake: WRPJOIN_ARCH is '${WRPJOIN_ARCH}', not one of the architectures in cmake/arches.cmake")
endif()
# try_compile reads this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WRPJOIN_ARCH)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_qemu})
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
