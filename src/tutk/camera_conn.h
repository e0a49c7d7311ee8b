// A TUTK connection seen as the camera connection of camconn/conn.h, for
// the MISS client: each frame becomes one media record, its header first.
#pragma once

#include <memory>

#include "camconn/conn.h"
#include "tutk/conn.h"

namespace tavrel::tutk {

// Takes the connection; threads and errors as Conn's.
std::unique_ptr<camconn::Conn> AsCameraConn(std::unique_ptr<Conn> conn);

}  // namespace tavrel::tutk
