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
add_executable(probe_quit_child probe_quit_child.cpp)
target_link_libraries(probe_quit_child PRIVATE kt_ui_setup)
kt_warnings(probe_quit_child)
target_compile_definitions(tst_ui_setup PRIVATE KT_PROBE_QUIT_CHILD="$<TARGET_FILE:probe_quit_child>")
add_dependencies(tst_ui_setup probe_quit_child)
