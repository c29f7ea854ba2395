kt_add_test(tst_ui_shell
  SOURCES
    tst_app_cli.cpp
  DEPS kt_ui
  GUI)
