# The real binary over a data folder whose import index or archive cache is damaged: it lists, tells, imports.
kt_add_test(tst_app_damaged_archive
  SOURCES
    tst_app_damaged_archive.cpp
  DEPS kt_ui_driver_client kt_core kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_damaged_archive PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_damaged_archive kalvo-torvela)
