kt_add_test(tst_ui_dashboard
  SOURCES
    dashboard_fixtures.cpp
    tst_catalog_labels.cpp
    tst_spin_style.cpp
    tst_control_screen.cpp
    tst_queue_panel.cpp
  DEPS kt_ui_dashboard
  GUI)
