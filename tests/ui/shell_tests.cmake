kt_add_test(tst_ui_shell
  SOURCES
    tst_app_cli.cpp
    tst_log_naming.cpp
  DEPS kt_ui_shell
  GUI)
kt_add_test(tst_ui_main_window
  SOURCES
    tst_main_window.cpp
  DEPS kt_ui_shell
  GUI)
