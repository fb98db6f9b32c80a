# Turns a raw guest image into a C++ header: cmake -DIN=<bin> -DOUT=<h> -DNAME=<id> -P <this file>
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#pragma once\n#include <cstddef>\n#include <cstdint>\n"
  "inline constexpr uint8_t ${NAME}[] = {\n${bytes}\n};\ninline constexpr size_t ${NAME}_size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
