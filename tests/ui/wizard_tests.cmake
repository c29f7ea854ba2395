kt_add_test(tst_ui_wizard
  SOURCES
    dashboard_fixtures.cpp
    wizard_fixtures.cpp
    tst_connection_guide.cpp
    tst_roaster_wizard.cpp
    tst_wizard_flow.cpp
    tst_wizard_narrow.cpp
  DEPS kt_ui_wizard
  GUI)
kt_add_test(tst_ui_main_window_wizard
  SOURCES
    tst_main_window_wizard.cpp
  DEPS kt_ui_shell
  GUI)
