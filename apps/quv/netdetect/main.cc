/*
 * lanx-detect: the network-detection daemon of a host with a host policy, and its client.
 */
#include "netDetectDaemon.h"

int
main(int argc, char **argv)
{
   return NetDetectDaemon_Main(argc, argv);
}
