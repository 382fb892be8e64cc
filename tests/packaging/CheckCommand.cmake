# Runs the command after "--" without a display (no X, no Wayland, Qt's default platform), then checks its exit
# status against EXPECTED_STATUS and its output, standard output and error joined, against the regular expression
# EXPECTED_OUTPUT. A command that runs longer than 20 s fails.
#   cmake -DEXPECTED_STATUS=0 -DEXPECTED_OUTPUT=^Usage -P CheckCommand.cmake -- program --help
set(_command)
set(_after_dashes FALSE)
foreach(i RANGE ${CMAKE_ARGC})
  if(_after_dashes AND DEFINED CMAKE_ARGV${i})
    list(APPEND _command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(_after_dashes TRUE)
  endif()
endforeach()
list(LENGTH _command _length)
if(_length EQUAL 0)
  message(FATAL_ERROR "no command after --")
endif()
list(GET _command 0 _program)
if(NOT _program OR _program MATCHES "-NOTFOUND$")
  message(FATAL_ERROR "the program to check is not installed (${_program}); scripts/setup --test installs it")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM ${_command}
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _output
  TIMEOUT 20)
message("${_output}")
if(NOT "${_status}" STREQUAL "${EXPECTED_STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${EXPECTED_STATUS}: ${_command}")
endif()
if(NOT "${_output}" MATCHES "${EXPECTED_OUTPUT}")
  message(FATAL_ERROR "output does not match \"${EXPECTED_OUTPUT}\": ${_command}")
endif()
