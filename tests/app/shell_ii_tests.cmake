kt_add_test(tst_app_shell
  SOURCES
    tst_app_shell.cpp
    tst_app_close.cpp
  DEPS kt_ui_driver_client kt_core kt_logfile kt_roasters kt_roasters_catalog kt_devices Qt6::Gui)
target_compile_definitions(tst_app_shell PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>"
                                                 KT_DATA_DIR="${CMAKE_SOURCE_DIR}/data")
add_dependencies(tst_app_shell kalvo-torvela)
