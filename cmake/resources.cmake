# Who publishes the program, as its version information and its installer
# name them.
set(AMBREL_COMPANY "Orbel")
set(AMBREL_COPYRIGHT "Copyright (C) 2026 Orbel")

# ambrel_resources(version out_var): writes ambrel.rc and ambrel.manifest for
# Ambrel.exe into the current binary folder from assets/*.in, with version
# (major.minor.patch) in every place it appears, and sets out_var to the .rc.
# Also writes publisher.nsh there, the same facts for the installer
# (assets/installer.nsi).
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
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/publisher.nsh
       CONTENT "!define COMPANY \"${AMBREL_COMPANY}\"\n!define COPYRIGHT \"${AMBREL_COPYRIGHT}\"\n")
  set(${out_var} ${CMAKE_CURRENT_BINARY_DIR}/ambrel.rc PARENT_SCOPE)
endfunction()
