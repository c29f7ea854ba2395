# Roaster setup pieces of the registration wizard: the connection guide (shared with the device
# settings screen, so a library of its own) and the wizard with its site-settings dialog.
kt_add_library(kt_ui_setup_guide
  SOURCES
    connection_guide.cpp
  DEPS kt_ui kt_roasters_catalog Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
kt_add_library(kt_ui_wizard
  SOURCES
    site_settings_dialog.cpp
    roaster_wizard.cpp
  DEPS kt_ui_setup kt_ui_setup_guide kt_ui_dashboard kt_ui_cloud Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
# The device settings screen shows the connection guide too.
if(TARGET kt_ui_setup)
  target_link_libraries(kt_ui_setup PUBLIC kt_ui_setup_guide)
endif()
# The device settings screen opens the wizard for a machine imported from the cloud; the two static
# libraries then need each other, which CMake links as one group.
if(TARGET kt_ui_setup)
  target_link_libraries(kt_ui_setup PUBLIC kt_ui_wizard)
endif()
