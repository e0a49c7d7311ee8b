// tavrel: the hub's console program.
#include "console.h"

int main(int argc, char** argv) { return tavrel::cmd::Main(argc, argv); }
