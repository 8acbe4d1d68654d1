# Configures the signing probe afresh in WORK; the arguments after "--" go
# to the configuration, which uses the build's own generator (a fresh machine
# may have no make). Fails when the configuration fails.
set(settings "")
set(seen FALSE)
foreach(i RANGE ${CMAKE_ARGC})
  if(seen AND DEFINED CMAKE_ARGV${i})
    list(APPEND settings "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen TRUE)
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROBE} -B ${WORK} -G ${GENERATOR}
                        -DVELTO_SOURCE_DIR=${VELTO_SOURCE_DIR} ${settings}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe's configuration failed")
endif()
