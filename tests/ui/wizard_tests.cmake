kt_add_test(tst_ui_wizard
  SOURCES
    dashboard_fixtures.cpp
    wizard_fixtures.cpp
    tst_connection_guide.cpp
    tst_roaster_wizard.cpp
  DEPS kt_ui_wizard
  GUI)
