# Writes the git revision of the source tree into OUT (forty zeros outside a
# checkout). Runs at every build; the file changes only when the revision does.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
set(content "#pragma once\n#define QELM_REVISION \"${rev}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
