# The cloud machine panel and import dialog, on the in-process fake cloud of tests/cloud.
kt_add_test(tst_ui_cloud_machines
  SOURCES
    tst_cloud_machines.cpp
  DEPS kt_ui_cloud
  GUI)
