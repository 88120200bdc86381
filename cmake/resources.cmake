# ambrel_resources(version out_var): writes ambrel.rc and ambrel.manifest for
# Ambrel.exe into the current binary folder from assets/*.in, with version
# (major.minor.patch) in every place it appears, and sets out_var to the .rc.
function(ambrel_resources version out_var)
  get_filename_component(AMBREL_ASSETS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../assets ABSOLUTE)
  set(AMBREL_VERSION ${version})
  string(REPLACE "." ";" parts "${version}")
  list(APPEND parts 0 0 0 0)
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "." AMBREL_VERSION_FULL)
  list(JOIN parts ", " AMBREL_VERSION_COMMAS)
  set(AMBREL_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/ambrel.manifest)
  configure_file(${AMBREL_ASSETS}/ambrel.manifest.in ${AMBREL_MANIFEST} @ONLY)
  configure_file(${AMBREL_ASSETS}/ambrel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/ambrel.rc @ONLY)
  set(${out_var} ${CMAKE_CURRENT_BINARY_DIR}/ambrel.rc PARENT_SCOPE)
endfunction()
