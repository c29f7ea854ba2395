/*
 * Passes startup hook installation on to the catalog's own installer.
 */
#include "roasters/startup_hooks.h"

#include "roasters/catalog.h"

namespace kt {

void install_startup_hooks() {
    install_catalog_hooks();
}

} // namespace kt
