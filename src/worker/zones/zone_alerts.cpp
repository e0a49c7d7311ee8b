#include "worker/zones/zone_alerts.h"

namespace tavrel::worker {

ZoneAlerts::ZoneAlerts(ZoneAlertsOptions options, Record record)
    : opts_(std::move(options)), record_(std::move(record)) {}

void ZoneAlerts::Stop() { tasks_.Wait(); }

int ZoneAlerts::Running() const { return tasks_.Running(); }

}  // namespace tavrel::worker
