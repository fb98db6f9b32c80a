# Netplay transport: the onet datagram decoder, and a session's receive path
# fed sequences of datagrams (handshake, inputs, state transfer, probes,
# rollback messages) in the host's and the guest's role.
corvalith_add_fuzzer(fuzz_onet_decode SOURCES onet_decode_fuzz.cpp LIBS corvalith_net
  SEEDS fuzz/seeds/onet_frames)
corvalith_add_fuzzer(fuzz_onet_session SOURCES onet_session_fuzz.cpp LIBS corvalith_net
  SEEDS fuzz/seeds/onet_session)
# The online lobby client: a lobby server's bytes through the upgrade answer,
# the frame reader and the message dispatcher.
corvalith_add_fuzzer(fuzz_lobby SOURCES lobby_fuzz.cpp LIBS corvalith_net_lobby SEEDS fuzz/seeds/lobby)
