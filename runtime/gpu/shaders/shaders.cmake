# Shaders of the hardware backends, checked and turned into headers at build
# time: the OpenGL ones are validated by glslangValidator and embedded as
# text; the Vulkan ones are compiled to SPIR-V words. Included by the GPU
# area's CMakeLists; the headers land in <build>/runtime/gpu/shaders.
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)

set(shader_dir ${CMAKE_CURRENT_LIST_DIR})
set(shader_out ${CMAKE_CURRENT_BINARY_DIR}/shaders)
file(MAKE_DIRECTORY ${shader_out})
file(GLOB shader_parts ${shader_dir}/*.glsl)
set(shader_headers)

foreach(name gl_geo.vert gl_geo.frag gl_tex.vert gl_tex.frag gl_blit.vert gl_blit.frag
             vk_geo.vert vk_geo.frag vk_tex.vert vk_tex.frag vk_blit.vert vk_blit.frag)
  string(REPLACE "." "_" stem ${name})
  get_filename_component(stage ${name} LAST_EXT)
  string(SUBSTRING ${stage} 1 -1 stage)
  # kGlGeoVert, kVkTexFrag, ...
  string(REPLACE "_" ";" words ${stem})
  set(symbol k)
  foreach(w ${words})
    string(SUBSTRING ${w} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${w} 1 -1 rest)
    string(APPEND symbol ${first}${rest})
  endforeach()
  set(expanded ${shader_out}/${name})
  set(header ${shader_out}/${stem}.h)
  if(name MATCHES "^gl_")
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -DSRC=${shader_dir}/${name} -DOUT=${expanded} -P ${shader_dir}/expand_shader.cmake
      COMMAND ${GLSLANG_VALIDATOR} -S ${stage} ${expanded}
      COMMAND ${CMAKE_COMMAND} -DSRC=${shader_dir}/${name} -DOUT=${header} -DGL_NAME=${symbol}
              -P ${shader_dir}/expand_shader.cmake
      DEPENDS ${shader_dir}/${name} ${shader_parts} ${shader_dir}/expand_shader.cmake
      COMMENT "Checking OpenGL shader ${name}" VERBATIM)
  else()
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -DSRC=${shader_dir}/${name} -DOUT=${expanded} -P ${shader_dir}/expand_shader.cmake
      COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 -S ${stage} --vn ${symbol} -o ${header} ${expanded}
      DEPENDS ${shader_dir}/${name} ${shader_parts} ${shader_dir}/expand_shader.cmake
      COMMENT "Compiling Vulkan shader ${name} to SPIR-V" VERBATIM)
  endif()
  list(APPEND shader_headers ${header})
endforeach()

add_custom_target(corvalith_shaders DEPENDS ${shader_headers})
add_dependencies(corvalith_runtime corvalith_shaders)
target_include_directories(corvalith_runtime PRIVATE ${shader_out})
# OpenGL through libepoxy (with EGL for a context of our own); Vulkan is
# loaded at run time, so only its headers are needed.
target_link_libraries(corvalith_runtime PUBLIC PkgConfig::EPOXY)
