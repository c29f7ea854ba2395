#include "catalog/startup_hooks.h"

#include "catalog/catalog.h"
#include "catalog/site_settings.h"

namespace kt {

void install_startup_hooks() {
    install_catalog_hooks();
    // Site settings complete the catalog's hooks (overrides and connection checks, rules 8-10).
    install_site_settings_hooks();
}

} // namespace kt
