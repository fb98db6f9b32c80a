# cmake -DSRC=<shader> -DOUT=<file> [-DGL_NAME=<symbol>] -P expand_shader.cmake
# Writes the shader with every `#include "name"` line replaced by that file
# (from the shader's folder). With GL_NAME, writes instead a C++ header that
# holds the expanded text as the string constant GL_NAME.
get_filename_component(dir ${SRC} DIRECTORY)
file(READ ${SRC} text)
foreach(round RANGE 4)
  string(REGEX MATCH "#include \"([^\"]+)\"" found "${text}")
  if(NOT found)
    break()
  endif()
  file(READ ${dir}/${CMAKE_MATCH_1} part)
  string(REPLACE "${found}" "${part}" text "${text}")
endforeach()
if(GL_NAME)
  file(WRITE ${OUT} "// Generated from ${SRC}; do not edit.\n#pragma once\nstatic const char ${GL_NAME}[] = R\"glsl(${text})glsl\";\n")
else()
  file(WRITE ${OUT} "${text}")
endif()
