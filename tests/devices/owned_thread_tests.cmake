# Failure reporting of thread owners: what a thread body throws reaches the report with its throw site.
kt_add_test(tst_thread_failures
  SOURCES
    tst_thread_failures.cpp
  DEPS kt_devices)
