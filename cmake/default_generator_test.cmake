# Configures the project with CMake's default generator (Unix Makefiles) and builds the targets
# around the page's command contract at -j8 in a tree where the contract has never been written:
# each target that reads the contract or the UI bundle must wait for the step that makes it.
#
#   cmake -DSRC=<source tree> -DWORK=<scratch folder> -DCONTRACT_PROGRAM=<built contract program>
#         -P default_generator_test.cmake
#
# The tree is the source tree by symbolic links, except the UI's folder, which is copied without
# its generated files (its installed packages are linked, never installed again). The contract
# program comes from the build that runs the test, so no C++ is compiled here.
cmake_minimum_required(VERSION 3.25)
foreach(var SRC WORK CONTRACT_PROGRAM)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
set(tree "${WORK}/src")
file(MAKE_DIRECTORY "${tree}/quibex-desktop")

# Links every entry of FROM into TO, except those named in SKIP.
function(link_entries from to)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${from}" "${from}/*" "${from}/.*")
  foreach(e IN LISTS entries)
    if(NOT e IN_LIST ARGN)
      file(CREATE_LINK "${from}/${e}" "${to}/${e}" SYMBOLIC)
    endif()
  endforeach()
endfunction()

link_entries("${SRC}" "${tree}" quibex-desktop build .git)
link_entries("${SRC}/quibex-desktop" "${tree}/quibex-desktop" ui)
file(REAL_PATH "${SRC}/quibex-desktop/ui" ui)
set(ui_copy "${tree}/quibex-desktop/ui")
file(COPY "${ui}/" DESTINATION "${ui_copy}" PATTERN node_modules EXCLUDE PATTERN generated EXCLUDE)
if(IS_SYMLINK "${ui_copy}" OR NOT IS_DIRECTORY "${ui_copy}/src")
  message(FATAL_ERROR "the UI's folder was not copied to ${ui_copy}")
endif()
if(NOT EXISTS "${ui}/node_modules/.package-lock.json")
  message(FATAL_ERROR "the UI's packages are not installed in ${ui}: build the project first")
endif()
file(CREATE_LINK "${ui}/node_modules" "${ui_copy}/node_modules" SYMBOLIC)
# The copy keeps the lockfile's time, so the build sees the packages as installed and never
# installs them again through the link.
if("${ui_copy}/package-lock.json" IS_NEWER_THAN "${ui}/node_modules/.package-lock.json")
  message(FATAL_ERROR "the UI's installed packages are older than its lockfile: build the project first")
endif()
if(EXISTS "${ui_copy}/src/generated")
  message(FATAL_ERROR "the copy holds a generated contract")
endif()

# The default generator, whatever the caller's environment asks for.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=CMAKE_GENERATOR
          "${CMAKE_COMMAND}" -S "${tree}" -B "${WORK}/build" -DCMAKE_BUILD_TYPE=Release
          -DQUIBEX_TESTS=OFF -DQUIBEX_BENCH=OFF "-DQUIBEX_CONTRACT_PROGRAM=${CONTRACT_PROGRAM}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with the default generator failed:\n${out}")
endif()
if(NOT EXISTS "${WORK}/build/Makefile")
  message(FATAL_ERROR "the default generator wrote no Makefile:\n${out}")
endif()

# The type check reads the contract and the bundle: built alone, it must bring both about first.
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${WORK}/build" -j 8 --target ui_typecheck
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the contract's targets with the default generator failed:\n${out}")
endif()
foreach(f "${ui_copy}/src/generated/command_contract.ts" "${WORK}/build/quibex-desktop/command_contract.json"
          "${WORK}/build/quibex-desktop/web_assets_data.cpp" "${WORK}/build/quibex-desktop/ui_typecheck.stamp")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "the build did not make ${f}:\n${out}")
  endif()
endforeach()

# Each step has one rule, in its own target: a target that reads the contract or the bundle
# waits for that target and never runs the step again beside it (as "make -j" would).
file(GLOB_RECURSE makefiles "${WORK}/build/*/build.make")
foreach(step "build_ui.cmake:quibex_ui_bundle" "command_contract.stamp:command_contract")
  string(REPLACE ":" ";" step "${step}")
  list(GET step 0 mark)
  list(GET step 1 owner)
  set(holders "")
  foreach(m IN LISTS makefiles)
    file(READ "${m}" text)
    string(FIND "${text}" "${mark}" at)
    if(NOT at EQUAL -1)
      get_filename_component(dir "${m}" DIRECTORY)
      get_filename_component(dir "${dir}" NAME)
      list(APPEND holders "${dir}")
    endif()
  endforeach()
  if(NOT holders STREQUAL "${owner}.dir")
    message(FATAL_ERROR "the rule with ${mark} is in ${holders}, not only in ${owner}.dir")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
message(STATUS "the default generator built the contract's targets at -j8")
