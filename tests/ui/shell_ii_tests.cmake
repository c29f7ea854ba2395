kt_add_test(tst_ui_shell_ii
  SOURCES
    tst_recovery_writer.cpp
    tst_main_window_recovery.cpp
    tst_main_window_queue.cpp
    tst_main_window_results.cpp
    tst_about_settings.cpp
  DEPS kt_ui_shell
  GUI)
