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
  DEPS kt_ui_dashboard
  GUI)
