# quibex_write_if_changed(<path> <content>): writes a generated source only when its content
# differs from what is there, so that configuring again (every `make run` does) leaves the
# file's time alone and nothing built from it is built again.
function(quibex_write_if_changed path content)
  file(WRITE "${path}.new" "${content}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()
