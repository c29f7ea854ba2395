# Runs TOOL --help: it must exit 0 and print a usage text on standard output.
execute_process(COMMAND "${TOOL}" --help RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${TOOL} --help exited with ${status}\n${out}${err}")
endif()
if(NOT out MATCHES "[Uu]sage")
  message(FATAL_ERROR "${TOOL} --help printed no usage:\n${out}${err}")
endif()
