# Netplay transport: onet datagrams encoded and decoded per second, and an
# 8 MiB state transfer between two sessions on 127.0.0.1 with and without
# loss (goal: under 2 s at 10% loss).
corvalith_add_bench(bench_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_net.cpp LIBS corvalith_net)
