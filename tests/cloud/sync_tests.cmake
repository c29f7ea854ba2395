kt_add_test(tst_cloud_sync
  SOURCES
    tst_machines.cpp
    tst_roast_record.cpp
    tst_profile_cache.cpp
    tst_outbox_machines.cpp
  DEPS kt_cloud)
