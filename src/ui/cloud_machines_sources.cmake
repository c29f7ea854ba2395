# The cloud's widgets: the machine panel and import dialog of roaster setup, login, failed uploads.
kt_add_library(kt_ui_cloud
  SOURCES
    cloud_machines.cpp
    login_dialog.cpp
    cloud_failures.cpp
  DEPS kt_ui kt_cloud kt_roasters_catalog Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
