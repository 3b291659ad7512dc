# The Linux architectures that Debian releases, one line each: Debian's name (the
# .deb's Architecture), the GNU triple of Debian's cross compiler g++-<triple>, the
# name in the binary tarball's (arm64's and amd64's keep the names their tarballs
# always had), the qemu-user program that runs it, its word size, and the host
# processor that runs it natively ("-" for none).
set(wrpjoin_arches
  "amd64    x86_64-linux-gnu       x86_64   qemu-x86_64   64  x86_64"
  "arm64    aarch64-linux-gnu      aarch64  qemu-aarch64  64  -"
  "armhf    arm-linux-gnueabihf    armhf    qemu-arm      32  -"
  "i386     i686-linux-gnu         i386     qemu-i386     32  x86_64"
  "ppc64el  powerpc64le-linux-gnu  ppc64el  qemu-ppc64le  64  -"
  "s390x    s390x-linux-gnu        s390x    qemu-s390x    64  -"
  "riscv64  riscv64-linux-gnu      riscv64  qemu-riscv64  64  -")

# Sets PREFIX_arch, _triple, _processor (the triple's first part), _tarball, _qemu,
# _bits and _native for the line whose Debian name (FIELD arch) or processor (FIELD
# processor) is VALUE; PREFIX_arch is empty when no line is.
function(wrpjoin_arch prefix field value)
  set(${prefix}_arch "" PARENT_SCOPE)
  foreach(line IN LISTS wrpjoin_arches)
    string(REGEX REPLACE " +" ";" line "${line}")
    list(GET line 0 arch)
    list(GET line 1 triple)
    string(REGEX REPLACE "-.*" "" processor "${triple}")
    if(NOT ${field} STREQUAL value)
      continue()
    endif()
    list(GET line 2 tarball)
    list(GET line 3 qemu)
    list(GET line 4 bits)
    list(GET line 5 native)
    foreach(name arch triple processor tarball qemu bits native)
      set(${prefix}_${name} "${${name}}" PARENT_SCOPE)
    endforeach()
    return()
  endforeach()
endfunction()
