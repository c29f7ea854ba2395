# The cloud machine panel and import dialog of roaster setup.
kt_add_library(kt_ui_cloud
  SOURCES
    cloud_machines.cpp
  DEPS kt_ui kt_cloud kt_roasters_catalog Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
