kt_add_test(tst_engine_operation
  SOURCES
    engine_fixtures.cpp
    operation_fixtures.cpp
    tst_operation.cpp
    tst_operation_control.cpp
    tst_operation_batch.cpp
  DEPS kt_engine kt_logfile)
# The headless batch test runs the tool itself, so its golden trace pins what the tool prints.
if(KT_BUILD_TOOLS AND "ui" IN_LIST KT_FOLDERS)
  target_compile_definitions(tst_engine_operation PRIVATE KT_SIMULATE_BATCH="$<TARGET_FILE:simulate_batch>")
  add_dependencies(tst_engine_operation simulate_batch)
endif()
