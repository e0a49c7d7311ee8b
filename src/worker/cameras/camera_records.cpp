#include "worker/cameras/camera_records.h"

namespace tavrel::worker {

provider::Camera LiveCamera(const store::Camera& row) {
  provider::Camera c;
  c.did = row.did;
  c.name = row.name;
  c.model = row.model;
  c.mac = row.mac;
  c.ip = row.ip;
  c.region = row.region;
  return c;
}

store::Camera RowOf(const provider::Camera& camera, std::string_view provider_id) {
  store::Camera row;
  row.did = camera.did;
  row.name = camera.name;
  row.model = camera.model;
  row.mac = camera.mac;
  row.ip = camera.ip;
  row.region = camera.region;
  row.provider = std::string(provider_id);
  return row;
}

}  // namespace tavrel::worker
