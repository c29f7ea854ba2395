# The real binary with the HTTPS fake cloud through the ui driver: login, upload of a finished batch, the
# login kept in the keyring across a restart, the cloud dialogs in each palette.
kt_add_test(tst_app_cloud
  SOURCES
    tst_app_cloud.cpp
  DEPS kt_ui_driver_client kt_cloud kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_cloud PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_cloud kalvo-torvela)
# The real binary with the fake cloud: an edited imported copy and the own batch's weights, a refused upload
# across a restart, a start-up reference without CHARGE.
kt_add_test(tst_app_results
  SOURCES
    tst_app_results.cpp
  DEPS kt_ui_driver_client kt_cloud kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_results PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_results kalvo-torvela)
