# The dashboard and the texts and widgets it shares with roaster setup.
kt_add_library(kt_ui_dashboard
  SOURCES
    catalog_labels.cpp
    queue_panel.cpp
    control.cpp
    control_states.cpp
    control_coffee.cpp
    control_presets.cpp
    control_reference.cpp
    control_cloud.cpp
    preset_manager.cpp
    plan_table_editor.cpp
  DEPS kt_ui kt_ui_graph kt_engine kt_roasters_catalog kt_cloud Qt6::Widgets
  PCH <QtWidgets/QWidget> <QtWidgets/QLabel>)
