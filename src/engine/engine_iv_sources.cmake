# Batch queue, roast summary, diagnostics, comparison, presets, reference library and log archive.
list(APPEND KT_ENGINE_EXTRA_SOURCES
  job_control.cpp
  roast_summary.cpp
  roast_diagnostics.cpp
  batch_queue.cpp
  roast_compare.cpp
  capped_json.cpp
  roast_presets.cpp
  roast_library.cpp
  log_archive.cpp)
