# Roaster setup: the device settings page, the read test and the editors the registration wizard shares.
kt_add_library(kt_ui_setup
  SOURCES
    read_probe.cpp
    roast_settings.cpp
    manual_units.cpp
    connection_fields.cpp
    site_settings.cpp
    device_settings.cpp
    device_settings_form.cpp
    device_settings_actions.cpp
  DEPS kt_ui kt_ui_dashboard kt_ui_cloud kt_engine kt_devices kt_roasters_catalog Qt6::Widgets Qt6::SerialPort
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
