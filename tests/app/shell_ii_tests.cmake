kt_add_test(tst_app_shell
  SOURCES
    tst_app_shell.cpp
  DEPS kt_ui_driver_client kt_core Qt6::Gui)
target_compile_definitions(tst_app_shell PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>"
                                                 KT_DATA_DIR="${CMAKE_SOURCE_DIR}/data")
add_dependencies(tst_app_shell kalvo-torvela)
