# The test shards (test_shard.c) as MODULE libraries, one per variant; the
# loader's tests and the overlay benchmark copy them into a cache tree.
# Included by tests/runtime/core/overlay and bench/overlay.cmake; defined once.
if(NOT TARGET overlay_shard_ok)
  set(overlay_shard_dir ${CMAKE_CURRENT_LIST_DIR})
  function(corvalith_overlay_shard name)
    add_library(${name} MODULE ${overlay_shard_dir}/test_shard.c)
    corvalith_warnings(${name})
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden)
    target_compile_definitions(${name} PRIVATE ${ARGN})
  endfunction()
  corvalith_overlay_shard(overlay_shard_ok SHARD_PAIR_ID=0x1122334455667788ULL)
  corvalith_overlay_shard(overlay_shard_abi20 SHARD_ABI=20)
  corvalith_overlay_shard(overlay_shard_nopair)
  corvalith_overlay_shard(overlay_shard_missing SHARD_PAIR_ID=0x1122334455667788ULL SHARD_WITHOUT_SECOND=1)
endif()

# Hands the shard paths to a program that uses them.
function(corvalith_use_overlay_shards target)
  add_dependencies(${target} overlay_shard_ok overlay_shard_abi20 overlay_shard_nopair overlay_shard_missing)
  target_compile_definitions(${target} PRIVATE
    OVERLAY_SHARD_OK="$<TARGET_FILE:overlay_shard_ok>"
    OVERLAY_SHARD_ABI20="$<TARGET_FILE:overlay_shard_abi20>"
    OVERLAY_SHARD_NOPAIR="$<TARGET_FILE:overlay_shard_nopair>"
    OVERLAY_SHARD_MISSING="$<TARGET_FILE:overlay_shard_missing>")
endfunction()
