# Damaged stored files and interrupted saves, across every reader and owner.
add_executable(save_probe save_probe.cpp)
target_link_libraries(save_probe PRIVATE kt_roasters_catalog)
kt_warnings(save_probe)

kt_add_test(tst_roasters_files
  SOURCES
    roaster_fixtures.cpp
    tst_damaged_files.cpp
    tst_interrupted_save.cpp
  DEPS kt_roasters_catalog)
add_dependencies(tst_roasters_files save_probe)
target_compile_definitions(tst_roasters_files PRIVATE
  KT_ROASTER_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
  KT_SAVE_PROBE="$<TARGET_FILE:save_probe>")
if(KT_BUILD_TOOLS AND "ui" IN_LIST KT_FOLDERS)
  add_dependencies(tst_roasters_files catalog_index)
  target_compile_definitions(tst_roasters_files PRIVATE KT_CATALOG_INDEX="${CMAKE_BINARY_DIR}/tools/catalog_index/catalog_index")
endif()
