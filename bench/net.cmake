# Netplay transport: onet datagrams encoded and decoded per second, an 8 MiB
# state transfer between two sessions on 127.0.0.1 with and without loss
# (goal: under 2 s at 10% loss), and the same transfer over an ICE agent pair
# against the plain UDP transport (goal: within 3x).
corvalith_add_bench(bench_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_net.cpp LIBS corvalith_net_ice)

# The netplay session: one ordinary session step with no episode and one
# rollback pump during a replay (goal: under 0.2 ms each on one core).
corvalith_add_bench(bench_netplay SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_netplay.cpp
  LIBS corvalith_netplay_session
  "$<LINK_GROUP:RESCAN,corvalith_test_machine,corvalith_state,corvalith_net,corvalith_host_frontend,corvalith_runtime>")
