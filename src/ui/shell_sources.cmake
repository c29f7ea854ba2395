# The application shell: command line, start-up, main window.
list(APPEND KT_UI_EXTRA_SOURCES app_cli.cpp log_naming.cpp)
list(APPEND KT_UI_EXTRA_DEPS kt_logfile)
