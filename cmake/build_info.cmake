# Writes build-info.json: version, commit and dirty flag from git when built from a source tree, time of build.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE commit ERROR_QUIET RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 5)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+$")
  set(commit "")
endif()
set(dirty "false")
if(commit)
  execute_process(COMMAND git status --porcelain --untracked-files=no
    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE status ERROR_QUIET TIMEOUT 5)
  if(status)
    set(dirty "true")
  endif()
endif()
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "{\n  \"version\": \"${VERSION}\",\n  \"commit\": \"${commit}\",\n  \"built_at\": \"${built_at}\",\n  \"dirty\": ${dirty}\n}")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  # Only the time changed: keep the old file so dependants do not rebuild.
  string(REGEX REPLACE "\"built_at\": \"[^\"]*\"" "" a "${old}")
  string(REGEX REPLACE "\"built_at\": \"[^\"]*\"" "" b "${content}")
  if(a STREQUAL b)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
