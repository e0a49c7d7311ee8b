// The transport under the MISS client: the camera connection of
// camconn/conn.h, which the CS2 connection implements and the TUTK
// connection meets through tutk::AsCameraConn.
#pragma once

#include "camconn/conn.h"

namespace tavrel::provider::mihome::miss {

using camconn::Command;
using camconn::Conn;
using camconn::MediaRecord;

}  // namespace tavrel::provider::mihome::miss
