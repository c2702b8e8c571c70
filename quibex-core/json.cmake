# The JSON reader and writer as a library of their own: the core's records use them, and so
# does the separation library below the core (its registry and model manifests).
file(GLOB QUIBEX_JSON_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/quibex_core/json/*.cpp)
add_library(quibex_json ${QUIBEX_LIB_KIND} ${QUIBEX_JSON_SOURCES})
target_include_directories(quibex_json PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
