# The application shell: command line, log naming, main window and start-up.
kt_add_library(kt_ui_shell
  SOURCES
    app_cli.cpp
    log_naming.cpp
  DEPS kt_ui kt_logfile Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
