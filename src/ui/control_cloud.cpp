// The dashboard's cloud references: roast lists and logs downloaded by the cloud service, the
// automatic reference of a coffee without preset, and the pin of the last batch.
#include "ui/control.h"

#include "cloud/cloud_service.h"

namespace kt {

void ControlScreen::bind_cloud_service(CloudService* service)
{
    _cloud_service = service;
}

} // namespace kt
