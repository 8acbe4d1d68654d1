# The kernel core payload: velto_pack_kernel_core() turns a kernel core ELF
# (linked with --emit-relocs) into core_payload.bin, core_payload_sizes.h and
# core_payload_sizes.S in an output folder, through velto-relocs and
# velto-packer (defined under tools, resolved when the build is generated).
#
# Targets:
#   core_payload_file         what bootimage carries: VELTO_KERNEL_CORE, or
#                             the test kernel core when that is empty;
#                             outputs in <build>/payload
#   test_kernel_core_payload  always the test kernel core, for host tests;
#                             outputs in <build>/payload/test-kernel-core
# Each target carries the properties VELTO_PAYLOAD_FILE,
# VELTO_PAYLOAD_SIZES_HEADER, VELTO_PAYLOAD_SIZES_SOURCE and
# VELTO_PAYLOAD_INCLUDE_DIR.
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

# Always from the test kernel core: host tests unpack it and check every
# relocated field.
velto_pack_kernel_core(test_kernel_core_payload $<TARGET_FILE:test_kernel_core> test_kernel_core
  ${CMAKE_BINARY_DIR}/payload/test-kernel-core)

# What bootimage carries.
if(VELTO_KERNEL_CORE)
  get_filename_component(core_path ${VELTO_KERNEL_CORE} ABSOLUTE)
  velto_pack_kernel_core(core_payload_file ${core_path} ${core_path}
    ${CMAKE_BINARY_DIR}/payload)
else()
  velto_pack_kernel_core(core_payload_file $<TARGET_FILE:test_kernel_core> test_kernel_core
    ${CMAKE_BINARY_DIR}/payload)
endif()
