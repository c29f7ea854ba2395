# The cloud's dialogs: login and failed uploads.
kt_add_library(kt_ui_cloud
  SOURCES
    login_dialog.cpp
    cloud_failures.cpp
  DEPS kt_ui kt_cloud Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
