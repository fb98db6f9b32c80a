# Disc media readers: CHD files, cue sheets with their track files, and single
# images with their ISO9660 volume descriptor and boot serial.
corvalith_add_fuzzer(fuzz_chd SOURCES chd_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/chd)
corvalith_add_fuzzer(fuzz_cue_sheet SOURCES cue_sheet_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/cue)
corvalith_add_fuzzer(fuzz_iso_volume SOURCES iso_volume_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/iso)
