list(APPEND KT_CLOUD_EXTRA_SOURCES machines.cpp cloud_data.cpp profile_cache.cpp roast_record.cpp token_store.cpp cloud_service.cpp)
find_package(Qt6 REQUIRED COMPONENTS DBus)
find_package(Qt6Keychain REQUIRED)
list(APPEND KT_CLOUD_EXTRA_DEPS qt6keychain)
