kt_add_test(tst_cloud_sync
  SOURCES
    tst_machines.cpp
    tst_roast_record.cpp
  DEPS kt_cloud)
