#include "vision/gallery/person.h"

#include <nlohmann/json.hpp>

namespace tavrel::gallery {

void to_json(json::Json& j, const Counts& c) {
  j = {{"face", c.face},  {"body", c.body},       {"skeleton", c.skeleton}, {"gait", c.gait},
       {"auto", c.auto_}, {"pending", c.pending}, {"conflict", c.conflict}};
}

void to_json(json::Json& j, const Person& p) {
  j = {{"id", p.id},
       {"name", p.name},
       {"ready", p.ready},
       {"counts", p.counts},
       {"consent_at", p.consent_at},
       {"created_at", p.created_at}};
}

void to_json(json::Json& j, const Group& g) {
  j = {{"id", g.id},
       {"name", g.name},
       {"kind", g.kind},
       {"alerts_as_known", g.alerts_as_known},
       {"created_at", g.created_at}};
}

}  // namespace tavrel::gallery
