# The build installs npm packages and runs node (the page, the deck key fonts, the inference
# runtime). Included when the project is configured and by each build step that uses them, so
# that a missing one is named, with the fix, instead of a failed install.
set(_quibex_node_missing "")
foreach(_quibex_tool node npm)
  find_program(_quibex_tool_path ${_quibex_tool} NO_CACHE)
  if(NOT _quibex_tool_path)
    list(APPEND _quibex_node_missing ${_quibex_tool})
  endif()
  unset(_quibex_tool_path)
endforeach()
if(_quibex_node_missing)
  list(JOIN _quibex_node_missing " and " _quibex_node_missing)
  message(FATAL_ERROR "${_quibex_node_missing} not found: run scripts/install-deps, which installs "
                      "Debian's nodejs and npm (or: sudo apt-get install nodejs npm). The build "
                      "installs the page's npm packages and runs node.")
endif()
