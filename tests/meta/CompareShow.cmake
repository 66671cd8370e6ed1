# Runs "brindle --show TORRENT" and compares its exit status, output and error output.
execute_process(COMMAND ${BRINDLE} --show ${TORRENT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}, stderr: ${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "unexpected stderr: ${err}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "output differs.\n--- got:\n${out}--- expected:\n${expected}")
endif()
