/*
 * lanx-natd: the NAT daemon of one virtual network.
 */
#include "natd.h"

int
main(int argc, char **argv)
{
   return NatDaemon_Main(argc, argv);
}
