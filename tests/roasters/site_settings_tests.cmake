kt_add_test(tst_site_settings
  SOURCES
    roaster_fixtures.cpp
    tst_site_settings.cpp
  DEPS kt_roasters_catalog)
target_compile_definitions(tst_site_settings PRIVATE KT_ROASTER_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
