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
  content_hash.cpp
  log_archive.cpp)
# The archive hashes every file it scans; OpenSSL's libcrypto is already installed for libcurl.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
cmake_language(DEFER CALL target_link_libraries kt_engine PRIVATE OpenSSL::Crypto)
