kt_add_test(tst_cloud_sync
  SOURCES
    tst_machines.cpp
  DEPS kt_cloud)
