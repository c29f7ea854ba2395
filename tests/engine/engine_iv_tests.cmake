# Batch queue, summary, diagnostics, comparison, presets, library and archive.
kt_add_test(tst_engine_iv
  SOURCES
    engine_fixtures.cpp
    engine_iv_fixtures.cpp
    tst_batch_queue.cpp
  DEPS kt_engine)
