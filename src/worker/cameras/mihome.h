// The Mi Home provider as the worker and the console build it: its session
// file sealed for the data directory and its MIoT spec store in
// "miot-spec".
#pragma once

#include <filesystem>
#include <memory>

#include "provider/provider.h"
#include "worker/hub/config.h"

namespace tavrel::worker {

std::unique_ptr<provider::Provider> NewMiHome(const MiHomeDeps& deps, const std::filesystem::path& data_dir);

}  // namespace tavrel::worker
