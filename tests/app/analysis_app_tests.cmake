# The real binary's analysis page through the ui driver: import a folder, compare, edit and save a log.
kt_add_test(tst_app_analysis
  SOURCES
    tst_app_analysis.cpp
  DEPS kt_ui_driver_client kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_analysis PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_analysis kalvo-torvela)
