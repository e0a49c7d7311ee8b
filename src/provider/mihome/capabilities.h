// What a Mi Home camera can do as far as known without asking it: a built-in
// table of models, else the model's cached MIoT specification, else
// defaults; and the stream levels the hub measures per model.
#pragma once

#include <string>
#include <vector>

#include "provider/mihome/spec.h"
#include "provider/provider.h"

namespace tavrel::provider::mihome {

// The model table's row (a copy), or the capabilities built from the
// specification (null: none cached) and the model's defaults.
provider::Capabilities CapabilitiesOf(const std::string& model, const Spec* spec);

// The talk codec a model takes when nothing else decides.
std::string DefaultTalkCodec(const std::string& model);

// Names of the pan-and-tilt and talk evidence in a specification, in order,
// and whether its talk mode offers "Two Way".
std::vector<std::string> PtzEvidence(const Spec& spec);
std::vector<std::string> TalkEvidence(const Spec& spec);
bool TwoWay(const Spec& spec);

// "hd" and "sd" for the older models; "3", "2", "1", "4", "5" and the
// adaptive "0" for the others.
std::vector<streamprobe::Level> StreamLevelsOf(const std::string& model);

}  // namespace tavrel::provider::mihome
