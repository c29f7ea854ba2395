# The real binary on damaged or unusual data folders: folders replaced by files, settings that cannot be saved,
# temporaries of killed saves, a second program on the same folder.
kt_add_test(tst_app_data_folder
  SOURCES
    tst_app_data_folder.cpp
  DEPS kt_ui_driver_client kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_data_folder PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_data_folder kalvo-torvela)
