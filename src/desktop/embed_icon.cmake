# cmake -DIN=<ico> -DOUT=<cpp> -P embed_icon.cmake: writes trayIcon() returning IN's bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "// Generated from assets/tray.ico.\n#include \"desktop/tray_app.h\"\n\n"
  "namespace ambrel {\n\nnamespace {\nconst char kTrayIcon[${size}] = {${bytes}};\n}  // namespace\n\n"
  "std::string_view trayIcon() { return std::string_view(kTrayIcon, sizeof kTrayIcon); }\n\n"
  "}  // namespace ambrel\n")
