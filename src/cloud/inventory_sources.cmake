# The inventory and coffee-profile records with their parsers: pure values the dashboard reads.
kt_add_library(kt_cloud_inventory
  SOURCES
    inventory.cpp
  DEPS kt_core Qt6::Core)
