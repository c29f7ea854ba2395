# Machine records build roaster profiles from the catalog, hence the catalog side.
list(APPEND KT_CLOUD_EXTRA_SOURCES cloud_service_machines.cpp)
list(APPEND KT_CLOUD_EXTRA_DEPS kt_roasters_catalog)
