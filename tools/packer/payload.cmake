# The kernel core payload: velto_pack_kernel_core() turns a kernel core ELF
# (linked with --emit-relocs) into core_payload.bin, core_payload_sizes.h and
# core_payload_sizes.S in an output folder, through velto-relocs and
# velto-packer (defined under tools, resolved when the build is generated).
# The target it defines carries the properties VELTO_PAYLOAD_FILE,
# VELTO_PAYLOAD_SIZES_HEADER, VELTO_PAYLOAD_SIZES_SOURCE and
# VELTO_PAYLOAD_INCLUDE_DIR. boot/image defines the payload targets.
include_guard(GLOBAL)

set(VELTO_KERNEL_CORE "" CACHE FILEPATH
  "Kernel core ELF (linked with --emit-relocs) that bootimage carries; empty = the test kernel core")
set(VELTO_PAYLOAD_LEVEL 19 CACHE STRING "zstd level of the kernel core payload")
option(VELTO_PAYLOAD_LONG "Long-distance matching for the kernel core payload" OFF)

find_program(VELTO_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 objcopy REQUIRED)

set(payload_flags --level ${VELTO_PAYLOAD_LEVEL})
if(VELTO_PAYLOAD_LONG)
  list(APPEND payload_flags --long)
endif()

# Packs one kernel core into OUT_DIR: the relocation list from the linked
# file, the file stripped of symbols and relocation sections, then the frame
# with its trailer and the generated header.
function(velto_pack_kernel_core target elf_file elf_dependency out_dir)
  set(tail ${out_dir}/core_relocs.bin)
  set(stripped ${out_dir}/kernel-core.stripped.elf)
  set(payload ${out_dir}/core_payload.bin)
  set(sizes ${out_dir}/core_payload_sizes.h)
  set(sizes_source ${out_dir}/core_payload_sizes.S)
  add_custom_command(OUTPUT ${payload} ${sizes} ${sizes_source} ${tail} ${stripped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND velto_relocs ${elf_file} ${tail}
    COMMAND ${VELTO_OBJCOPY} --strip-all ${elf_file} ${stripped}
    COMMAND velto_packer --kernel ${stripped} --layout ${elf_file} --relocs ${tail}
            --payload ${payload} --sizes ${sizes} --sizes-asm ${sizes_source} ${payload_flags}
    DEPENDS velto_relocs velto_packer ${elf_dependency}
    COMMENT "Packing kernel core ${elf_file}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${payload} ${sizes} ${sizes_source})
  set_target_properties(${target} PROPERTIES
    VELTO_PAYLOAD_FILE ${payload}
    VELTO_PAYLOAD_SIZES_HEADER ${sizes}
    VELTO_PAYLOAD_SIZES_SOURCE ${sizes_source}
    VELTO_PAYLOAD_INCLUDE_DIR ${out_dir})
endfunction()

# Host tests that unpack the test kernel core (packed by boot/image into
# <build>/payload/test-kernel-core) read its payload file and figures.
function(velto_use_test_payload target)
  set(dir ${CMAKE_BINARY_DIR}/payload/test-kernel-core)
  add_dependencies(${target} test_kernel_core_payload)
  target_compile_definitions(${target} PRIVATE
    VELTO_TEST_KERNEL_PAYLOAD="${dir}/core_payload.bin"
    VELTO_TEST_KERNEL_PAYLOAD_SIZES="${dir}/core_payload_sizes.h")
endfunction()
