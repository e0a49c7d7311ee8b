// The account and camera commands: sign in to Mi Home, show the saved
// session, list and enable cameras, probe one, save its raw video. cameras
// and cameras probe ask a running worker first; login hands its new
// session to one; session and dump never ask it.
#pragma once

#include "cli.h"

namespace tavrel::cmd {

void Login(Args args);
void ShowSession(Args args);
void Cameras(Args args);
void Dump(Args args);

}  // namespace tavrel::cmd
