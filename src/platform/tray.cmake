# The Linux tray needs GTK 3 and Ayatana AppIndicator; without them the
# program builds with no tray and runs as with -no-tray.
option(AMBREL_GTK_TRAY "Build the Linux tray when GTK 3 and AppIndicator are found" ON)
if(NOT WIN32 AND AMBREL_GTK_TRAY)
  pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1 gtk+-3.0)
  if(APPINDICATOR_FOUND)
    target_compile_definitions(ambrel_platform PRIVATE AMBREL_HAVE_GTK)
    target_link_libraries(ambrel_platform PRIVATE PkgConfig::APPINDICATOR)
  else()
    message(STATUS "GTK 3 or Ayatana AppIndicator not found: building without a tray icon")
  endif()
elseif(NOT WIN32)
  message(STATUS "Building without a tray icon (AMBREL_GTK_TRAY is off)")
endif()
