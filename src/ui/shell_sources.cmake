# The application shell: command line, log naming, main window and start-up.
kt_add_library(kt_ui_shell
  SOURCES
    app_cli.cpp
    log_naming.cpp
    main_window.cpp
    main_window_ceroffee.cpp
    main_window_close.cpp
    main_window_recovery.cpp
    main_window_queue.cpp
    main_window_shell.cpp
    recovery_writer.cpp
    about_dialog.cpp
    app_settings_dialog.cpp
    main_window_devices.cpp
    main_window_wizard.cpp
    main_window_cloud.cpp
    app.cpp
  DEPS kt_ui kt_ui_ceroffee kt_ui_dashboard kt_ui_operate kt_ui_analysis kt_ui_setup kt_ui_wizard kt_ui_cloud kt_logfile kt_devices Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
target_compile_definitions(kt_ui_shell PRIVATE KT_VERSION="${PROJECT_VERSION}")
