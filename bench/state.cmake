# State images: saving, loading and digesting one in-memory machine image,
# the work a rollback frame repeats. Linked with the mini host and the
# stand-in devices; the runtime and the state library call each other, so the
# archives are searched as one group.
corvalith_add_bench(bench_state SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_state.cpp
  LIBS "$<LINK_GROUP:RESCAN,corvalith_test_machine,corvalith_state,corvalith_net,corvalith_host_frontend,corvalith_runtime>")
