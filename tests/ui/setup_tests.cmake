# Roaster setup: the read test, the shared editors and the device settings page.
kt_add_test(tst_ui_setup
  SOURCES
    setup_fixtures.cpp
    tst_setup_texts.cpp
    tst_read_probe.cpp
    tst_setup_editors.cpp
    tst_device_settings.cpp
    tst_device_settings_peer.cpp
  DEPS kt_ui_setup
  GUI)
kt_add_test(tst_ui_main_window_devices
  SOURCES
    tst_main_window_devices.cpp
  DEPS kt_ui_shell
  GUI)
