# The CEROFFEE start dialog and device mode texts (build on the device link).
kt_add_library(kt_ui_ceroffee
  SOURCES
    ceroffee_start_dialog.cpp
  DEPS kt_ui kt_devices Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
