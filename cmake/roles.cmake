# Build roles. Every target of the project belongs to exactly one of them:
#   host     - tests, build tools, stand-ins (AddressSanitizer + UBSan, hosted C++)
#   image    - the freestanding x86-64 loader code inside bootimage
#   setup16  - the 16-bit setup program
#   module   - loadable kernel modules (added by the module build)

set(VELTO_WARNINGS -Wall -Wextra)
if(VELTO_WERROR)
  list(APPEND VELTO_WARNINGS -Werror)
endif()

# Freestanding roles see no C library: the standard include folders are
# dropped and only the compiler's own headers (stddef.h, stdint.h, stdarg.h,
# limits.h, from its resource folder) and the project's headers are found, so
# a freestanding source that includes a C library header fails to build.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE VELTO_COMPILER_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE resource_dir_status)
if(NOT resource_dir_status EQUAL 0 OR NOT EXISTS ${VELTO_COMPILER_RESOURCE_DIR}/include/stddef.h)
  message(FATAL_ERROR "no freestanding headers in the compiler's resource folder "
    "'${VELTO_COMPILER_RESOURCE_DIR}'")
endif()
set(VELTO_FREESTANDING_INCLUDES -nostdinc -isystem ${VELTO_COMPILER_RESOURCE_DIR}/include)

# Freestanding x86-64: general registers only, position independent with
# hidden visibility so the final link carries no dynamic or data relocations.
set(VELTO_IMAGE_FLAGS
  ${VELTO_FREESTANDING_INCLUDES}
  -ffreestanding -nostdlib -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -mgeneral-regs-only -fno-stack-protector
  -fcf-protection=none -fPIE -fvisibility=hidden
  -ffunction-sections -fdata-sections -fno-threadsafe-statics
  -O2 -g)

set(VELTO_SETUP16_FLAGS
  ${VELTO_FREESTANDING_INCLUDES}
  -m16 -march=i386 -ffreestanding -nostdlib -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-sse -mno-mmx -mno-80387 -mgeneral-regs-only
  -fno-stack-protector -fcf-protection=none -fno-pic -fno-pie
  -ffunction-sections -fdata-sections -fno-threadsafe-statics
  -Os -g)

# Host code is instrumented for sanitizers and for libFuzzer coverage, so that
# the same libraries serve unit tests and fuzz targets.
set(VELTO_HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)

function(velto_role_host target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS} ${VELTO_HOST_SANITIZE}
    -fsanitize=fuzzer-no-link)
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "STATIC_LIBRARY" AND NOT kind STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE ${VELTO_HOST_SANITIZE})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A plain host tool: no sanitizers (build-time tools and benchmarks).
function(velto_role_tool target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS} -O2)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(velto_role_image target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS} ${VELTO_IMAGE_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(velto_role_setup16 target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS} ${VELTO_SETUP16_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Collects the sources of a folder by name:
#   foo.cpp / foo.S       both roles
#   foo_image.cpp / .S    image role only (machine instructions, libc symbols)
#   foo_host.cpp          host role only
#   foo_test.cpp          GoogleTest cases
#   foo_double.cpp        test doubles: host only, the folder's testing
#                         library (velto_collect_doubles), linked as objects
#                         into the folder's tests and fuzz targets
#   foo_fuzz.cpp          libFuzzer targets (one target per file)
#   foo_bench.cpp         benchmarks
function(velto_collect dir out_common out_image out_host out_tests out_fuzz)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.S)
  set(common)
  set(image)
  set(host)
  set(tests)
  set(fuzz)
  foreach(f ${all})
    get_filename_component(n ${f} NAME)
    if(n MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(n MATCHES "_double\\.cpp$")
    elseif(n MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz ${f})
    elseif(n MATCHES "_bench\\.cpp$")
    elseif(n MATCHES "_image\\.(cpp|S)$")
      list(APPEND image ${f})
    elseif(n MATCHES "_host\\.cpp$")
      list(APPEND host ${f})
    else()
      list(APPEND common ${f})
    endif()
  endforeach()
  set(${out_common} ${common} PARENT_SCOPE)
  set(${out_image} ${image} PARENT_SCOPE)
  set(${out_host} ${host} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
  set(${out_fuzz} ${fuzz} PARENT_SCOPE)
endfunction()

# The test doubles of a folder (*_double.cpp) as an object library
# NAME_doubles in the host role; OUT names it, or is empty without doubles.
# Linked as objects, a double that defines a routine is always in the link,
# whatever the order of the libraries.
function(velto_collect_doubles name dir out)
  file(GLOB doubles CONFIGURE_DEPENDS ${dir}/*_double.cpp)
  if(doubles)
    add_library(${name}_doubles OBJECT ${doubles})
    velto_role_host(${name}_doubles)
    set(${out} ${name}_doubles PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Builds NAME_host and NAME_image static libraries from the same sources of a
# folder, plus NAME_tests (GoogleTest) and one fuzz target per *_fuzz.cpp,
# both linked with the folder's test doubles.
# HOST_LIBS / IMAGE_LIBS name libraries the two variants depend on.
function(velto_dual_library name dir)
  cmake_parse_arguments(A "" "" "HOST_LIBS;IMAGE_LIBS;TEST_LIBS" ${ARGN})
  velto_collect(${dir} common image host tests fuzz)
  # A folder with nothing for one role still gives both libraries, so that
  # dependants link.
  if(NOT common AND NOT host)
    set(host ${PROJECT_SOURCE_DIR}/tools/empty.cpp)
  endif()
  if(NOT common AND NOT image)
    set(image ${PROJECT_SOURCE_DIR}/tools/empty.cpp)
  endif()
  add_library(${name}_host STATIC ${common} ${host})
  velto_role_host(${name}_host)
  if(A_HOST_LIBS)
    target_link_libraries(${name}_host PUBLIC ${A_HOST_LIBS})
  endif()
  add_library(${name}_image STATIC ${common} ${image})
  velto_role_image(${name}_image)
  if(A_IMAGE_LIBS)
    target_link_libraries(${name}_image PUBLIC ${A_IMAGE_LIBS})
  endif()
  velto_collect_doubles(${name} ${dir} doubles)
  if(doubles)
    target_link_libraries(${name}_doubles PUBLIC ${name}_host)
  endif()
  if(tests)
    velto_add_gtest(${name}_tests SOURCES ${tests} LIBS ${doubles} ${name}_host ${A_TEST_LIBS})
  endif()
  foreach(f ${fuzz})
    get_filename_component(stem ${f} NAME_WE)
    velto_add_fuzzer(${stem} SOURCES ${f} LIBS ${doubles} ${name}_host ${A_TEST_LIBS})
  endforeach()
endfunction()

# A GoogleTest binary in the host role, linked with the shared fakes.
function(velto_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  velto_role_host(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} test_fakes GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# A libFuzzer target, run by ctest for VELTO_FUZZ_SECONDS from its committed
# seed corpus (the folder NAME_corpus beside its first source, which must
# exist) and from any folders of built seeds SEEDS names. A crash or sanitizer
# report fails the test.
function(velto_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  velto_role_host(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS} test_fakes)
  list(GET A_SOURCES 0 first)
  get_filename_component(first ${first} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(src_dir ${first} DIRECTORY)
  set(seeds ${src_dir}/${name}_corpus)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzzer ${name} has no seed folder ${seeds}")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  add_test(NAME fuzz.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tools/run-fuzzer.sh $<TARGET_FILE:${name}> ${seeds} ${work}
            ${VELTO_FUZZ_SECONDS} ${A_SEEDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# Fails the build when a freestanding link contains SSE/AVX/MMX or x87
# instructions (other than the allowed x87 control instructions), dynamic or
# data relocations, constructor sections or undefined symbols.
function(velto_check_freestanding target)
  cmake_parse_arguments(A "" "" "ALLOW" ${ARGN})
  string(REPLACE ";" "," allow "${A_ALLOW}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/tools/check-freestanding.sh $<TARGET_FILE:${target}> "${allow}"
    VERBATIM)
endfunction()
