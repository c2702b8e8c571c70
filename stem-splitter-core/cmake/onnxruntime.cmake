# Installs the inference runtime's npm package when it is missing (or its lockfile changed since
# the last install) and copies its shared library to DEST. The package's install script fetches
# GPU files and fails offline, so it is never run; npm's own cache makes a reinstall cheap.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/node_tools.cmake")
set(lib "${RUNTIME_DIR}/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1")
if(NOT EXISTS "${lib}" OR "${RUNTIME_DIR}/package-lock.json" IS_NEWER_THAN "${RUNTIME_DIR}/node_modules/.package-lock.json")
  execute_process(COMMAND npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error
                  WORKING_DIRECTORY "${RUNTIME_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${lib}")
    message(FATAL_ERROR "npm ci of the inference runtime failed in ${RUNTIME_DIR}")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${lib}" "${DEST}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot copy ${lib} to ${DEST}")
endif()
file(TOUCH_NOCREATE "${DEST}")
