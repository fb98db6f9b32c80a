# Disc media readers: CHD files, cue sheets with their track files, single
# images with their ISO9660 volume descriptor and boot serial, and the ".sbi"
# subchannel file beside an image.
corvalith_add_fuzzer(fuzz_chd SOURCES chd_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/chd)
corvalith_add_fuzzer(fuzz_cue_sheet SOURCES cue_sheet_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/cue)
corvalith_add_fuzzer(fuzz_iso_volume SOURCES iso_volume_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/iso)
corvalith_add_fuzzer(fuzz_sbi SOURCES sbi_fuzz.cpp LIBS corvalith_runtime SEEDS fuzz/seeds/sbi)
