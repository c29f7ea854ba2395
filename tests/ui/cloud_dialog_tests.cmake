kt_add_test(tst_ui_cloud_dialogs
  SOURCES
    tst_cloud_dialogs.cpp
  DEPS kt_ui_cloud
  GUI)
