# Builds the UI bundle (installing the locked packages first when they are missing) and writes
# a source file that embeds every file of the bundle into the program.
# A lockfile that changed since the last install (a merge added a package) installs again.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/node_tools.cmake")
if("${UI_DIR}/package-lock.json" IS_NEWER_THAN "${UI_DIR}/node_modules/.package-lock.json")
  execute_process(COMMAND npm ci --no-audit --no-fund --no-update-notifier --loglevel=error WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
file(REMOVE_RECURSE "${UI_OUT}")
execute_process(COMMAND node build.mjs "${UI_OUT}" WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "UI build failed")
endif()

file(GLOB_RECURSE files RELATIVE "${UI_OUT}" "${UI_OUT}/*")
list(SORT files)
set(asm "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(ext "${f}" EXT)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".woff")
    set(type "font/woff")
  elseif(ext STREQUAL ".ttf")
    set(type "font/ttf")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  endif()
  string(APPEND asm "    \".balign 16\\n.globl quibex_asset_${i}\\nquibex_asset_${i}:\\n.incbin \\\"${UI_OUT}/${f}\\\"\\n.globl quibex_asset_${i}_end\\nquibex_asset_${i}_end:\\n\"\n")
  string(APPEND table "    {\"/${f}\", \"${type}\", quibex_asset_${i}, quibex_asset_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(decls "")
math(EXPR last "${i} - 1")
foreach(k RANGE 0 ${last})
  string(APPEND decls "extern \"C\" const char quibex_asset_${k}[];\nextern \"C\" const char quibex_asset_${k}_end[];\n")
endforeach()

file(WRITE "${EMBED}.tmp" "// Generated at build time from the UI bundle; do not edit.
#include <cstddef>
#include <string_view>

__asm__(\".section .rodata\\n\"
${asm}    \".previous\\n\");

${decls}
namespace velko_quibex::web_assets::embedded {
struct Entry {
    const char* path;
    const char* type;
    const char* begin;
    const char* end;
};
extern const Entry entries[] = {
${table}};
extern const std::size_t entry_count = ${i};
}  // namespace velko_quibex::web_assets::embedded
")
file(RENAME "${EMBED}.tmp" "${EMBED}")
