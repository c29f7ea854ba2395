kt_add_test(tst_cloud_sync
  SOURCES
    tst_machines.cpp
    tst_roast_record.cpp
    tst_profile_cache.cpp
    tst_outbox_machines.cpp
  DEPS kt_cloud)
kt_add_test(tst_cloud_peer
  SOURCES
    tst_cloud_service.cpp
  DEPS kt_cloud)
add_executable(token_store_probe token_store_probe.cpp)
target_link_libraries(token_store_probe PRIVATE kt_cloud Qt6::Core)
kt_warnings(token_store_probe)
kt_add_test(tst_cloud_keychain
  SOURCES
    tst_token_store.cpp
  DEPS kt_cloud)
target_compile_definitions(tst_cloud_keychain PRIVATE KT_TOKEN_PROBE="$<TARGET_FILE:token_store_probe>")
add_dependencies(tst_cloud_keychain token_store_probe)
kt_add_test(tst_cloud_machine_peer
  SOURCES
    tst_machine_cloud_peer.cpp
  DEPS kt_cloud kt_roasters_catalog)
