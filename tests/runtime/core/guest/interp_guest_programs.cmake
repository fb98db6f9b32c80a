# Guest programs for the interpreter, built with Debian's mipsel cross tools
# for a bare R3000 at 0x80010000 (no libgcc: it is built for a newer MIPS).
#
# corvalith_interp_guest_program(<name> <main source> <output folder> [<flag>...])
# builds <output folder>/<name>.bin and the header <output folder>/<name>.h
# that holds it as the array <name> and <name>_size; the custom target
# <name>_image produces both. Further arguments are added to the compiler's
# flags (a define that picks a variant of the program).
set(CORVALITH_INTERP_GUEST_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(CORVALITH_MIPSEL_GCC mipsel-linux-gnu-gcc)
find_program(CORVALITH_MIPSEL_OBJCOPY mipsel-linux-gnu-objcopy)

function(corvalith_interp_guest_program name main_source out_dir)
  if(NOT CORVALITH_MIPSEL_GCC OR NOT CORVALITH_MIPSEL_OBJCOPY)
    message(FATAL_ERROR "mipsel-linux-gnu-gcc and -objcopy are needed for the interpreter's guest programs (scripts/install-deps.sh)")
  endif()
  set(dir ${CORVALITH_INTERP_GUEST_DIR})
  set(flags -march=r3000 -mtune=r3000 -mabi=32 -EL -mno-abicalls -fno-pic -G0 -msoft-float -mno-llsc
      -ffreestanding -fno-builtin -nostdlib -fno-stack-protector -fno-tree-loop-distribute-patterns
      -mno-check-zero-division -O2 -Wall -Wextra -Werror -I${dir} ${ARGN})
  set(elf ${out_dir}/${name}.elf)
  set(bin ${out_dir}/${name}.bin)
  set(header ${out_dir}/${name}.h)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CORVALITH_MIPSEL_GCC} ${flags} -no-pie -static -T ${dir}/interp_guest.ld -Wl,--build-id=none
            ${dir}/interp_guest_crt0.S ${main_source} -o ${elf}
    COMMAND ${CORVALITH_MIPSEL_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${main_source} ${dir}/interp_guest_crt0.S ${dir}/interp_guest.ld ${dir}/interp_guest_workload.h
    COMMENT "Building guest program ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DIN=${bin} -DOUT=${header} -DNAME=${name} -P ${dir}/interp_guest_embed.cmake
    DEPENDS ${bin} ${dir}/interp_guest_embed.cmake
    VERBATIM)
  add_custom_target(${name}_image DEPENDS ${header})
endfunction()
