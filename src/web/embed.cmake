# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -P embed.cmake
# Writes OUT, which defines the bytes of IN as the char array NAME (with a
# closing zero that NAMESize does not count).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(from "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated from ${from} at build time.\n"
  "#include <cstddef>\n"
  "namespace ambrel {\n"
  "extern const char ${NAME}[] = {${bytes}'\\0'};\n"
  "extern const std::size_t ${NAME}Size = ${size};\n"
  "}  // namespace ambrel\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
