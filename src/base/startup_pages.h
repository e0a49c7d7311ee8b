// Hands back the code a process ran only while it started. The program's
// and its libraries' code and constants are mapped from their files; each
// page it touched stays resident, with the pages the kernel maps around it,
// although most belong to steps that ran once (migrations, set-up). Once
// started, ReleaseStartupPages tells the kernel to drop the pages of every
// read-only file mapping that this process alone maps; what the process runs
// later is read back from the file as it is needed. Pages shared with other
// processes and every writable mapping (stacks, data, memory in use) are
// left as they are; the heap gives back the free pages start-up left in it.
#pragma once

namespace tavrel::base {

void ReleaseStartupPages();

}  // namespace tavrel::base
