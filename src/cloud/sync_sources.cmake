list(APPEND KT_CLOUD_EXTRA_SOURCES machines.cpp cloud_data.cpp profile_cache.cpp roast_record.cpp)
