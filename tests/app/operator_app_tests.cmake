# The real binary as an operator uses it: wheel, event presses, keyboard finish and the close question.
kt_add_test(tst_app_operator
  SOURCES
    tst_app_operator.cpp
  DEPS kt_ui_driver_client kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_operator PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_operator kalvo-torvela)

# The same binary through device outages on a pymodbus peer (about two minutes of real time).
kt_add_test(tst_app_outage
  SOURCES
    tst_app_outage.cpp
  DEPS kt_ui_driver_client kt_core kt_logfile kt_roasters kt_roasters_catalog kt_devices Qt6::Gui)
target_compile_definitions(tst_app_outage PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_outage kalvo-torvela)
