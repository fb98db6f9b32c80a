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
# The LAN lobby: datagrams from other instances through the host's, the
# guest's and the browse sweep's readers, and the state file's reader; the
# netplay table: the echo service's answer that names the external address.
corvalith_add_fuzzer(fuzz_lan_datagram SOURCES lan_datagram_fuzz.cpp LIBS corvalith_net_lan
  SEEDS fuzz/seeds/lan_datagram)
corvalith_add_fuzzer(fuzz_lan_state_file SOURCES lan_state_file_fuzz.cpp LIBS corvalith_net_lan
  SEEDS fuzz/seeds/lan_state_file)
corvalith_add_fuzzer(fuzz_lan_ip_echo SOURCES lan_ip_echo_fuzz.cpp LIBS corvalith_net_lan
  SEEDS fuzz/seeds/lan_ip_echo)
