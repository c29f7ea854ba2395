# Roaster setup: the read test, the shared editors and the device settings page.
kt_add_test(tst_ui_setup
  SOURCES
    setup_fixtures.cpp
    tst_setup_texts.cpp
    tst_read_probe.cpp
    tst_setup_editors.cpp
    tst_device_settings.cpp
  DEPS kt_ui_setup
  GUI)
