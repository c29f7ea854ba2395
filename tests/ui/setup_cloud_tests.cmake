# The cloud steps of the device settings page and the wizard, against the HTTPS fake cloud.
kt_add_test(tst_ui_setup_cloud
  SOURCES
    dashboard_fixtures.cpp
    setup_fixtures.cpp
    wizard_fixtures.cpp
    tst_setup_cloud.cpp
  DEPS kt_ui_setup kt_ui_wizard
  GUI)
