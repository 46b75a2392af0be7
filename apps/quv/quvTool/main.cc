/*
 * zorvik-quvtool: the managed-VM package tool. One command per run.
 */
#include "quvTool.h"

int
main(int argc, char **argv)
{
   if (!QuvToolStartup(&argc, &argv)) {
      return QuvToolEndRun(-1);
   }
   return QuvToolRunCommand(argc, argv);
}
