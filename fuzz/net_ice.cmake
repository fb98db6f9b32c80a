# Reaching and measuring peers: STUN responses, LAN beacon datagrams and the
# replies of the UDP and ICE round-trip probes, through their readers.
corvalith_add_fuzzer(fuzz_net_replies SOURCES net_replies_fuzz.cpp LIBS corvalith_net_reach corvalith_net_ice
  SEEDS fuzz/seeds/net_replies)
