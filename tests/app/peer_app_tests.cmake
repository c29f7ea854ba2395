# The real binary with the fake CEROFFEE roaster: registered in the wizard, started through the program
# dialog, charged and ejected by the roaster's modes; a roaster of another model refused at connect.
kt_add_test(tst_app_ceroffee
  SOURCES
    tst_app_ceroffee.cpp
  DEPS kt_ui_driver_client kt_core kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_ceroffee PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_ceroffee kalvo-torvela)
# The real binary in support mode: the S7 and WebSocket templates registered against their peers.
kt_add_test(tst_app_support_drivers
  SOURCES
    tst_app_support_drivers.cpp
  DEPS kt_ui_driver_client kt_core Qt6::Gui)
target_compile_definitions(tst_app_support_drivers PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_support_drivers kalvo-torvela)
# The real binary in support mode on a Modbus device with a heat register: grant, revoke and reconnect.
kt_add_test(tst_app_remote_control
  SOURCES
    tst_app_remote_control.cpp
  DEPS kt_ui_driver_client kt_core kt_logfile kt_roasters kt_roasters_catalog kt_devices Qt6::Gui)
target_compile_definitions(tst_app_remote_control PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_app_remote_control kalvo-torvela)
