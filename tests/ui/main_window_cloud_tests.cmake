# The main window's cloud wiring on a real cloud service and the HTTPS fake cloud.
kt_add_test(tst_ui_main_window_cloud
  SOURCES
    dashboard_fixtures.cpp
    tst_main_window_cloud.cpp
  DEPS kt_ui_shell
  GUI)
