// zorvik-rivur: serves the one client connection on descriptor 0 (inetd) or 0 and 1
// (a socketpair from a local client's connection layer), then ends.
#include "rivur.h"

int
main(int argc, char **argv)
{
   ZorRivurMain(argc, argv);
}
