# Runs "npm run <SCRIPT>" (or node's test runner on TEST_FILE) in DIR, installing the locked packages first when they are missing.
# A lockfile that changed since the last install (a merge added a package) installs again.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/node_tools.cmake")
if("${DIR}/package-lock.json" IS_NEWER_THAN "${DIR}/node_modules/.package-lock.json")
  execute_process(COMMAND npm ci --no-audit --no-fund --no-update-notifier --loglevel=error WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}")
  endif()
endif()
# What the end-to-end tests drive: the program, the probe (a JACK listener), the command contract.
foreach(var QUIBEX_BIN QUIBEX_PROBE QUIBEX_CONTRACT)
  if(${var})
    set(ENV{${var}} "${${var}}")
  endif()
endforeach()
# IPC_NAMESPACE: the tests run in a System V IPC namespace of their own where the system allows
# one. The JACK registry there is theirs alone: it holds eight servers for the whole machine,
# and a server ended by SIGKILL anywhere else keeps its entry until one of the same name starts.
set(prefix)
if(IPC_NAMESPACE)
  execute_process(COMMAND unshare --ipc true RESULT_VARIABLE ipc_rc OUTPUT_QUIET ERROR_QUIET)
  if(ipc_rc EQUAL 0)
    set(prefix unshare --ipc --)
  endif()
endif()
# TEST_FILE: one file of node's test runner instead of the package's test script.
if(TEST_FILE)
  execute_process(COMMAND ${prefix} node --test --test-concurrency=1 ${TEST_FILE} WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "node --test ${TEST_FILE} failed in ${DIR} (${rc})")
  endif()
else()
  execute_process(COMMAND ${prefix} npm run --silent ${SCRIPT} WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm run ${SCRIPT} failed in ${DIR} (${rc})")
  endif()
endif()
