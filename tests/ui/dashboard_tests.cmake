kt_add_test(tst_ui_dashboard
  SOURCES
    dashboard_fixtures.cpp
    choice_fixtures.cpp
    tst_catalog_labels.cpp
    tst_spin_style.cpp
    tst_control_screen.cpp
    tst_queue_panel.cpp
    tst_dashboard_coffee.cpp
    tst_plan_table_editor.cpp
    tst_dashboard_presets.cpp
    tst_dashboard_reference.cpp
    tst_dashboard_result.cpp
    tst_dashboard_narrow.cpp
  DEPS kt_ui_dashboard
  GUI)
# The real binary through the ui driver: choices made on the dashboard reach the saved logs of a queue.
kt_add_test(tst_ui_dashboard_app
  SOURCES
    tst_dashboard_app.cpp
  DEPS kt_ui_driver_client kt_engine kt_logfile Qt6::Gui)
target_compile_definitions(tst_ui_dashboard_app PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>")
add_dependencies(tst_ui_dashboard_app kalvo-torvela)
