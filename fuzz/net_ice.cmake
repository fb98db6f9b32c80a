# Reaching and measuring peers: STUN responses, LAN beacon datagrams and the
# replies of the UDP and ICE round-trip probes, through their readers.
corvalith_add_fuzzer(fuzz_net_replies SOURCES net_replies_fuzz.cpp LIBS corvalith_net_reach corvalith_net_ice
  SEEDS fuzz/seeds/net_replies)
# A peer's ICE signals (description, candidate lines, end of candidates,
# gathering permission) through a fresh agent that never gathers, and the
# readers of those texts.
corvalith_add_fuzzer(fuzz_ice_signals SOURCES ice_signals_fuzz.cpp LIBS corvalith_net_ice
  SEEDS fuzz/seeds/ice_signals)
