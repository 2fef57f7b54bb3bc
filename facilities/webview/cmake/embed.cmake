# qm_embed_files(<target> SYMBOL <c++ function name> DIR <folder>)
# Compiles every file below <folder> into <target> as a table of assets returned by
# `facilities::webview::AssetTable <function>()`. The table is regenerated when a file changes;
# adding or removing a file needs a re-configure (the folder is globbed with CONFIGURE_DEPENDS).
set(QM_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake CACHE INTERNAL "")
function(qm_embed_files target)
  cmake_parse_arguments(E "" "SYMBOL;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_DIR}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}_assets.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DSYMBOL=${E_SYMBOL} -DOUT=${out} -P ${QM_EMBED_SCRIPT}
    DEPENDS ${files} ${QM_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}")
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE facilities_webview)
endfunction()
