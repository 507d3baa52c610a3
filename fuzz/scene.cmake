# Parsers of bytes from disk in the scene library: its storage file, its
# state file and the zone files of the tz database (seeded with the system's European zones).
zw_fuzz(NAME fuzz_scene_store SOURCES ${CMAKE_SOURCE_DIR}/fuzz/scene_store_fuzz.cpp LIBS zw_scene SECONDS 15)
zw_fuzz(NAME fuzz_scene_state SOURCES ${CMAKE_SOURCE_DIR}/fuzz/scene_state_fuzz.cpp LIBS zw_scene SECONDS 15)
zw_fuzz(NAME fuzz_scene_tz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/scene_tz_fuzz.cpp LIBS zw_scene SECONDS 15
  SEEDS /usr/share/zoneinfo/Europe)
