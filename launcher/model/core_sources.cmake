# The launcher's model core, listed once for the library and for the small
# ThreadSanitizer build of its job tests (tests/launcher/tsan).
set(CORVALITH_LAUNCHER_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/background_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bios_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cartridge_extras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checksums.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rom_patch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_profiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_services.cpp
)
