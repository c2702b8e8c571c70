# Installs the locked font packages in DIR when they are missing (or the lockfile changed since
# the last install), then touches STAMP. No install script is run: the packages are font files.
include("${CMAKE_CURRENT_LIST_DIR}/node_tools.cmake")
if(NOT EXISTS "${DIR}/node_modules/.package-lock.json"
   OR "${DIR}/package-lock.json" IS_NEWER_THAN "${DIR}/node_modules/.package-lock.json")
  execute_process(COMMAND npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error
                  WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci of the font packages failed in ${DIR}")
  endif()
endif()
foreach(f IN LISTS FILES)
  if(NOT EXISTS "${DIR}/node_modules/${f}")
    message(FATAL_ERROR "font package file missing: ${DIR}/node_modules/${f}")
  endif()
endforeach()
file(TOUCH "${STAMP}")
