# Batch queue, summary, diagnostics, comparison, presets, library and archive.
kt_add_test(tst_engine_iv
  SOURCES
    engine_fixtures.cpp
    engine_iv_fixtures.cpp
    tst_batch_queue.cpp
    tst_roast_summary.cpp
    tst_diagnostics.cpp
    tst_presets_library.cpp
    tst_log_archive.cpp
  DEPS kt_engine)
# A process the archive test kills part-way through an import.
add_executable(archive_import_child archive_import_child.cpp)
target_link_libraries(archive_import_child PRIVATE kt_engine)
kt_warnings(archive_import_child)
add_dependencies(tst_engine_iv archive_import_child)
target_compile_definitions(tst_engine_iv PRIVATE KT_ARCHIVE_IMPORT_CHILD="$<TARGET_FILE:archive_import_child>")
